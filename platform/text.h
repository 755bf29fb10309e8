// Text conversion used inside the platform layer and by tools: lossless for valid input, with
// U+FFFD for ill-formed sequences (the behaviour of Windows' CP_UTF8 conversion without the
// strict flag).
#pragma once

#include <string>
#include <string_view>

namespace glint::platform {

std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

// Strict forms: false on ill-formed input.
bool ToUtf16Strict(std::string_view utf8, std::u16string& out);
bool ToUtf8Strict(std::u16string_view utf16, std::string& out);

// ASCII-only case folding, as the file system and registry compare names for the characters
// this project uses.
char16_t FoldCase(char16_t c);
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
std::u16string ToUpper(std::u16string_view text);

}  // namespace glint::platform
