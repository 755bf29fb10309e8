// What a handle tells about its file: GetFileInformationByHandle.
#include <sys/stat.h>

#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/files.h"

using namespace glint::platform;

// Fills the structure from one fstat of the handle's descriptor, with attributes and creation time
// also read through host_path(). The handle is checked before the pointer, so a bad handle with a
// null pointer reports ERROR_INVALID_HANDLE.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Must come before the fstat, or the result would carry the host's write time instead of the
  // stamp still owed.
  object->StampPendingWrite();
  struct stat info {};
  if (::fstat(object->fd(), &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION out{};
  // The stat of the descriptor decides the folder and link bits, whatever the path shows now.
  out.dwFileAttributes = ReadAttributes(object->host_path(), info, S_ISLNK(info.st_mode));
  out.ftCreationTime = FileTimeFromUnixNs(ReadCreationNs(object->host_path(), info));
  out.ftLastAccessTime = FileTimeFromUnixNs(StatAtimeNs(info));
  out.ftLastWriteTime = FileTimeFromUnixNs(StatMtimeNs(info));
  // Folds the upper half of the device number into the 32-bit serial: 0x100000002 gives
  // 0x00000003.
  out.dwVolumeSerialNumber = static_cast<DWORD>(info.st_dev ^ (info.st_dev >> 32));
  std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  // A size of 5 GiB, 0x140000000, becomes high 1 and low 0x40000000.
  out.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  out.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  out.nNumberOfLinks = static_cast<DWORD>(info.st_nlink);
  std::uint64_t index = static_cast<std::uint64_t>(info.st_ino);
  out.nFileIndexHigh = static_cast<DWORD>(index >> 32);
  out.nFileIndexLow = static_cast<DWORD>(index & 0xFFFFFFFF);
  *information = out;
  return TRUE;
}
