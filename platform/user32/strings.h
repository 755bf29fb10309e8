// String resources (winuser.h LoadStringW). A program's string tables are compiled into it and
// registered under its image name, one table per language; the language follows the machine's
// user-interface language ([windows] ui_language in the profile, a decimal LANGID).
#pragma once

#include <string_view>

#include "platform/win/types.h"

inline constexpr WORD LANG_NEUTRAL_DEFAULT = 0x0000;
inline constexpr WORD LANG_ENGLISH_US = 0x0409;

// LoadStringW: copies the string `id` of the running program (`instance` NULL or the program's
// module) into `buffer`, truncated to `size` - 1 characters and terminated, and returns the
// number of characters copied (terminator not counted). With `size` 0 the buffer receives a
// read-only pointer to the string and the result is its length. Missing string: 0 with
// ERROR_RESOURCE_NAME_NOT_FOUND (1814). Language order: the UI language, then any table of the
// same primary language, then the neutral table, then English (United States).
int LoadStringW(HINSTANCE instance, UINT id, LPWSTR buffer, int size);

namespace glint::platform {

// Adds one string of a program's table (called by the programs' resource modules at start-up).
// `module` is the program's image name without extension.
void RegisterString(std::string_view module, WORD language, UINT id, std::u16string_view text);

// The machine's user-interface language.
WORD UserInterfaceLanguage();

}  // namespace glint::platform
