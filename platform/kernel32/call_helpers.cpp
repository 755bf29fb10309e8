/*
 * Turns a planned fault into a failed call's last error, and picks the error for a missing file by
 * looking at its parent folder.
 */
#include "platform/kernel32/call_helpers.h"

#include <sys/stat.h>

#include "platform/kernel32/error.h"
#include "platform/machine/fault_plan.h"

namespace glint::platform {

bool FaultCall(const char* name, std::u16string_view detail) {
  if (auto error = machine::CheckFault(name, detail)) {
    SetLastError(*error);
    return true;
  }
  return false;
}

DWORD MissingError(const std::filesystem::path& path) {
  struct stat info {};
  // A parent that exists but is not a directory counts as a missing path.
  return ::stat(path.parent_path().c_str(), &info) == 0 && S_ISDIR(info.st_mode)
             ? ERROR_FILE_NOT_FOUND
             : ERROR_PATH_NOT_FOUND;
}

}  // namespace glint::platform
