// Small helpers shared by the kernel32 calls: a wide argument as a view, the fault-plan check at
// the start of a call, and the error Windows gives for a missing file.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/win/types.h"

namespace glint::platform {

inline std::u16string_view View(LPCWSTR text) {
  return text == nullptr ? std::u16string_view() : std::u16string_view(text);
}

// True (with the last error set) when the fault plan fails this call.
bool FaultCall(const char* name, std::u16string_view detail = {});

// ERROR_FILE_NOT_FOUND (2) when the folder of a missing entry exists, ERROR_PATH_NOT_FOUND (3)
// when it does not.
DWORD MissingError(const std::filesystem::path& path);

}  // namespace glint::platform
