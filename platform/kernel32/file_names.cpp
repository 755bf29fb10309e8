// Calls that work on names rather than handles: delete, move, copy, folders, attributes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"

namespace {

using namespace glint::platform;

// A file or folder may go away only when no open handle refuses to share delete access.
bool DeleteBlockedBySharing(const std::filesystem::path& path) {
  // The probe descriptor holds no markers, so it does not disturb the answer. O_NOFOLLOW makes the
  // open fail on a link, which then counts as not blocked whatever handles its target has.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  bool blocked = AnyHandleDeniesDelete(fd);
  ::close(fd);
  return blocked;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // A true result ends the call here, before the name is resolved or the file system is touched.
  if (FaultCall("DeleteFileW", View(name)))
    return FALSE;
  auto host = ResolveForFileCall(View(name));
  if (!host)
    return FALSE;
  struct stat info {};
  // lstat looks at the name itself, so a link whose target is gone can still be deleted.
  if (::lstat(host->c_str(), &info) != 0) {
    SetLastError(MissingError(*host));
    return FALSE;
  }
  // Unlinking a link leaves its target alone, so the folder, read-only and sharing checks below do
  // not apply to links.
  bool is_link = S_ISLNK(info.st_mode);
  if (!is_link && S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!is_link && (ReadAttributes(*host, info, false) & FILE_ATTRIBUTE_READONLY)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (!is_link && DeleteBlockedBySharing(*host)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::unlink(host->c_str()) != 0) {
    SetLastError(ErrorFromErrno(errno, *host));
    return FALSE;
  }
  return TRUE;
}

// Checks the source, then an existing target, and renames only after both passed. A rename the
// host refuses across file systems may turn into a copy and a delete.
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags) {
  if (existing == nullptr || target == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (FaultCall("MoveFileExW", View(existing)))
    return FALSE;
  auto from = ResolveForFileCall(View(existing));
  if (!from)
    return FALSE;
  auto to = ResolveForFileCall(View(target));
  if (!to)
    return FALSE;
  struct stat info {};
  if (::lstat(from->c_str(), &info) != 0) {
    SetLastError(MissingError(*from));
    return FALSE;
  }
  // A folder too: one held without FILE_SHARE_DELETE stays where it is.
  if (DeleteBlockedBySharing(*from)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  struct stat target_info {};
  // A failed lstat means there is no target to protect, and the checks in this block are skipped.
  if (::lstat(to->c_str(), &target_info) == 0) {
    if ((flags & MOVEFILE_REPLACE_EXISTING) == 0) {
      SetLastError(ERROR_ALREADY_EXISTS);
      return FALSE;
    }
    // MOVEFILE_REPLACE_EXISTING does not extend to folders or read-only files; both are refused
    // even with the flag.
    if (S_ISDIR(target_info.st_mode) ||
        (ReadAttributes(*to, target_info, false) & FILE_ATTRIBUTE_READONLY)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    // Replacing a file removes it, so its open handles have a say just as they do in a delete.
    if (DeleteBlockedBySharing(*to)) {
      SetLastError(ERROR_SHARING_VIOLATION);
      return FALSE;
    }
  }
  if (::rename(from->c_str(), to->c_str()) != 0) {
    if (errno == EXDEV) {
      // Only files can take the copy route, and only with the caller's consent, since CopyFileW
      // copies a single data stream and not a tree.
      if ((flags & MOVEFILE_COPY_ALLOWED) == 0 || S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_NOT_SAME_DEVICE);
        return FALSE;
      }
      // FALSE lets the copy overwrite: a target that exists has already passed the replace checks
      // above. Both calls resolve the names again and set their own last error.
      return CopyFileW(existing, target, FALSE) && DeleteFileW(existing);
    }
    // The source was found above, so ENOENT is put down to the target's path.
    SetLastError(errno == ENOENT ? MissingError(*to) : ErrorFromErrno(errno, *to));
    return FALSE;
  }
  return TRUE;
}

// Copies through ordinary handles, so both names go through the sharing and attribute rules of
// CreateFileW. The source stays readable for others, while the target is shared with nobody until
// the copy ends.
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists) {
  HANDLE in =
      CreateFileW(existing, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (in == INVALID_HANDLE_VALUE)
    return FALSE;
  HANDLE out =
      CreateFileW(target, GENERIC_WRITE, 0, nullptr, fail_if_exists ? CREATE_NEW : CREATE_ALWAYS,
                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    // Saved because CloseHandle may change the last error before the caller reads it.
    DWORD error = GetLastError();
    CloseHandle(in);
    SetLastError(error);
    return FALSE;
  }
  char buffer[65536];
  DWORD got = 0;
  BOOL ok = TRUE;
  while (ok && ReadFile(in, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
    DWORD put = 0;
    ok = WriteFile(out, buffer, got, &put, nullptr);
  }
  // Taken before the two handles close, for the same reason as above.
  DWORD error = GetLastError();
  CloseHandle(in);
  CloseHandle(out);
  if (!ok)
    SetLastError(error);
  return ok;
}

BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES*) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (FaultCall("CreateDirectoryW", View(path)))
    return FALSE;
  auto host = ResolveForFileCall(View(path));
  if (!host)
    return FALSE;
  if (::mkdir(host->c_str(), 0755) != 0) {
    // The folder to be made is expected to be absent, so ENOENT can only concern its parent and is
    // reported as a missing path. ErrorFromErrno would report a missing file if the parent had
    // appeared by then.
    if (errno == EEXIST)
      SetLastError(ERROR_ALREADY_EXISTS);
    else if (errno == ENOENT || errno == ENOTDIR)
      SetLastError(ERROR_PATH_NOT_FOUND);
    else
      SetLastError(ErrorFromErrno(errno, *host));
    return FALSE;
  }
  return TRUE;
}

BOOL RemoveDirectoryW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (FaultCall("RemoveDirectoryW", View(path)))
    return FALSE;
  auto host = ResolveForFileCall(View(path));
  if (!host)
    return FALSE;
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) {
    SetLastError(MissingError(*host));
    return FALSE;
  }
  // Comes before the folder check, as lstat does not report a link as a directory and the link
  // would be refused there.
  if (S_ISLNK(info.st_mode)) {
    // A directory link goes away as a link; its target stays.
    if (::unlink(host->c_str()) != 0) {
      SetLastError(ErrorFromErrno(errno, *host));
      return FALSE;
    }
    return TRUE;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  // A folder handle opened without FILE_SHARE_DELETE keeps its folder in place, even when it is
  // empty.
  if (DeleteBlockedBySharing(*host)) {
    SetLastError(ERROR_SHARING_VIOLATION);
    return FALSE;
  }
  if (::rmdir(host->c_str()) != 0) {
    // POSIX lets rmdir report a folder with entries by either value.
    SetLastError(errno == ENOTEMPTY || errno == EEXIST ? ERROR_DIR_NOT_EMPTY
                                                       : ErrorFromErrno(errno, *host));
    return FALSE;
  }
  return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (FaultCall("GetFileAttributesW", View(name)))
    return INVALID_FILE_ATTRIBUTES;
  auto host = ResolveForFileCall(View(name));
  if (!host)
    return INVALID_FILE_ATTRIBUTES;
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) {
    SetLastError(MissingError(*host));
    return INVALID_FILE_ATTRIBUTES;
  }
  bool is_link = S_ISLNK(info.st_mode);
  if (is_link) {
    struct stat target {};
    // If the target cannot be reached, info keeps the link's own data and the call still succeeds.
    if (::stat(host->c_str(), &target) == 0)
      info = target;  // a link to a folder shows as a folder with the reparse bit, as Windows
  }
  return ReadAttributes(*host, info, is_link);
}

BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto host = ResolveForFileCall(View(name));
  if (!host)
    return FALSE;
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) {
    SetLastError(MissingError(*host));
    return FALSE;
  }
  // A stored 0 differs from nothing stored: the file then reads back as NORMAL and not as the
  // ARCHIVE default.
  WriteAttributes(*host, attributes == FILE_ATTRIBUTE_NORMAL ? 0 : attributes);
  return TRUE;
}

// Works by name, so it makes no pending stamp: while a writer's handle is open, the last write
// shown can be the host's own time.
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (name == nullptr || level != GetFileExInfoStandard || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto host = ResolveForFileCall(View(name));
  if (!host)
    return FALSE;
  struct stat info {};
  if (::lstat(host->c_str(), &info) != 0) {
    SetLastError(MissingError(*host));
    return FALSE;
  }
  auto* data = static_cast<WIN32_FILE_ATTRIBUTE_DATA*>(information);
  data->dwFileAttributes = ReadAttributes(*host, info, S_ISLNK(info.st_mode));
  data->ftCreationTime = FileTimeFromUnixNs(ReadCreationNs(*host, info));
  data->ftLastAccessTime = FileTimeFromUnixNs(StatAtimeNs(info));
  data->ftLastWriteTime = FileTimeFromUnixNs(StatMtimeNs(info));
  // Only regular files have a size here; folders and links report 0.
  std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data->nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  return TRUE;
}
