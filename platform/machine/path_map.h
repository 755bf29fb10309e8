// Where a Windows path of the emulated machine lives on the host. C:\ is <machine>/drive_c,
// Z:\ is the host root (so a program started from a host path sees itself as Z:\...), and any
// other letter X:\ is <machine>/drive_x when that folder exists. Names are matched without
// regard to letter case, as NTFS does, and a name that does not exist yet keeps the case given.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.h"

namespace glint::machine {

// `full_path` must be a full Windows path ("C:\..."). With `wow64_redirect` set, System32 below
// the Windows folder becomes SysWOW64 (except the folders Windows exempts), and Sysnative
// becomes System32, as for a 32-bit process on 64-bit Windows. On failure returns nullopt and
// sets `error` (ERROR_PATH_NOT_FOUND for an unknown drive, ERROR_INVALID_NAME for a name with
// characters Windows forbids).
std::optional<std::filesystem::path> MapToHost(std::u16string_view full_path,
                                               bool wow64_redirect,
                                               DWORD& error);

// The Windows path of a host path: under a drive folder of the machine it is that drive, any
// other path is below Z:\.
std::u16string MapFromHost(const std::filesystem::path& host_path);

// The host folder of a drive letter ("C" → <machine>/drive_c), whether or not it exists.
std::filesystem::path DriveFolder(char16_t letter);

// The entry of host folder `dir` whose name equals `name` ignoring case (the exact name wins);
// `name` itself when there is none.
std::string ResolveComponent(const std::filesystem::path& dir, const std::string& name);

// False for "", ".", ".." and names with characters Windows forbids in a path component.
bool IsValidComponent(std::u16string_view component);

// Splits "C:\a\b" into {"C:", "a", "b"}; empty components are dropped.
std::vector<std::u16string> SplitWindowsPath(std::u16string_view path);

}  // namespace glint::machine
