// Folders held open without FILE_SHARE_DELETE.
//
// On Windows such a handle pins the folder: while it lives nobody can rename, replace or delete
// the folder (every open for DELETE access fails with a sharing violation), so a path at or below
// it names the folder the holder checked. The emulation cannot refuse a rename to a host process,
// so it keeps the same promise by resolving such paths through the held descriptor instead of
// the path string: a path at or below the deepest held folder on it is resolved relative to that
// folder's descriptor, and no link is followed on the rest of the way (a link there ends the walk
// with ERROR_PATH_NOT_FOUND; only the last component is looked up as the call itself decides).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/win/errors.h"
#include "platform/win/types.h"

namespace glint::platform {

// Registers the folder of `fd` under its full Windows path for as long as `owner` lives.
void HoldFolder(const void* owner, std::u16string_view full_path, bool redirected, int fd);
void ReleaseFolder(const void* owner);

struct HeldResolution {
  bool applies = false;  // some held folder lies on the path
  std::optional<std::filesystem::path> host;
  DWORD error = ERROR_SUCCESS;
};
// The host path of `full_path` resolved below the deepest held folder on it.
HeldResolution ResolveBelowHeldFolder(std::u16string_view full_path, bool redirected);

}  // namespace glint::platform
