#include "platform/kernel32/std_handles.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"

namespace {

// The handle of one standard descriptor, made on first use and kept for the process's life, as
// Windows hands out the same standard handle on every call. Null when the descriptor is closed:
// a process started with nothing connected has no standard handles.
HANDLE StandardHandle(int descriptor, DWORD access) {
  static std::mutex mutex;
  static HANDLE handles[3] = {};
  std::lock_guard lock(mutex);
  if (handles[descriptor] == nullptr && ::fcntl(descriptor, F_GETFD) != -1) {
    int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (fd >= 0)
      handles[descriptor] =
          glint::platform::AllocateHandle(std::make_shared<glint::platform::FileObject>(
              fd, access, std::filesystem::path("/proc/self/fd") / std::to_string(descriptor),
              false, false));
  }
  return handles[descriptor];
}

}  // namespace

HANDLE GetStdHandle(DWORD which) {
  switch (which) {
    case STD_INPUT_HANDLE:
      return StandardHandle(0, GENERIC_READ);
    case STD_OUTPUT_HANDLE:
      return StandardHandle(1, GENERIC_WRITE);
    case STD_ERROR_HANDLE:
      return StandardHandle(2, GENERIC_WRITE);
    default:
      SetLastError(ERROR_INVALID_HANDLE);
      return INVALID_HANDLE_VALUE;
  }
}
