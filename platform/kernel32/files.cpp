/*
 * Opens files by Windows rules and runs the calls that work on the resulting handle. An open
 * inspects the path, refuses bad combinations, opens the host file, claims its share mode and only
 * then changes content or metadata; the descriptor ends up in a FileObject behind a new handle.
 * Later calls look that object up, check its access and go to the host through its descriptor.
 * Calls that use the file position first undo any read-ahead, and calls that change data leave a
 * mark from which the last-write time is stamped later.
 */
#include "platform/kernel32/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"

using glint::platform::FaultCall;
using glint::platform::FileObject;
using glint::platform::MissingError;
using glint::platform::View;

namespace {

// The returned shared pointer keeps the object, and so its descriptor, alive for the whole call
// even if another thread closes the handle.
std::shared_ptr<FileObject> FileFromHandle(HANDLE handle) {
  auto file = glint::platform::LookupHandleAs<FileObject>(handle);
  if (!file)
    SetLastError(ERROR_INVALID_HANDLE);
  return file;
}

// The defaults describe a name that is not there, which is what Inspect returns when its stat
// fails.
struct Existing {
  bool exists = false;
  bool is_directory = false;
  bool is_link = false;
  DWORD attributes = 0;
};

// With no_follow false the stat goes through links, so is_link can be true only when the caller
// asked for the link itself.
Existing Inspect(const std::filesystem::path& path, bool no_follow) {
  Existing result;
  struct stat info {};
  if ((no_follow ? ::lstat(path.c_str(), &info) : ::stat(path.c_str(), &info)) != 0)
    return result;
  result.exists = true;
  result.is_link = S_ISLNK(info.st_mode);
  result.is_directory = S_ISDIR(info.st_mode);
  result.attributes = glint::platform::ReadAttributes(path, info, result.is_link);
  return result;
}

// FILE_FLAG_OPEN_REPARSE_POINT on a link opens the link itself, as Windows does: the handle
// shows the reparse attribute and cannot be used to read or write what the link points to. A
// link's own data is not emulated, so a disposition that would rewrite it is refused.
HANDLE OpenLinkItself(const std::filesystem::path& host, DWORD access, DWORD disposition) {
  using namespace glint::platform;
  // The link already occupies the name, so creating something new there must fail.
  if (disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (disposition != OPEN_EXISTING && disposition != OPEN_ALWAYS) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // O_PATH with O_NOFOLLOW yields a descriptor of the link; without O_PATH the open would fail
  // with ELOOP.
  int fd = ::open(host.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    SetLastError(glint::platform::ErrorFromErrno(errno, host));
    return INVALID_HANDLE_VALUE;
  }
  // From here the object owns fd, and the early return below closes it through the destructor.
  auto object = std::make_shared<FileObject>(fd, access, host, false, false);
  object->MarkLink();
  if (!object->RememberEntry()) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  HANDLE handle = AllocateHandle(object);
  if (disposition == OPEN_ALWAYS)
    SetLastError(ERROR_ALREADY_EXISTS);
  return handle;
}

// Everything that can be refused from the inspection alone is refused before the host open, and
// nothing in an existing file changes until the share mode is granted.
HANDLE OpenFile(const std::filesystem::path& host,
                std::u16string_view full_name,
                DWORD access,
                DWORD share,
                DWORD disposition,
                DWORD flags) {
  using namespace glint::platform;
  const bool no_follow = (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0;
  Existing existing = Inspect(host, no_follow);
  if (existing.is_link)
    return OpenLinkItself(host, access, disposition);
  const bool wants_write = WantsWrite(access);
  if (existing.exists && existing.is_directory) {
    // A folder can only be opened, never created or emptied, and only when the caller passes
    // FILE_FLAG_BACKUP_SEMANTICS.
    if ((flags & FILE_FLAG_BACKUP_SEMANTICS) == 0 || disposition == CREATE_NEW ||
        disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING) {
      SetLastError(disposition == CREATE_NEW ? ERROR_FILE_EXISTS : ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
  }
  if (existing.exists && disposition == CREATE_NEW) {
    SetLastError(ERROR_FILE_EXISTS);
    return INVALID_HANDLE_VALUE;
  }
  if (!existing.exists && (disposition == OPEN_EXISTING || disposition == TRUNCATE_EXISTING)) {
    SetLastError(MissingError(host));
    return INVALID_HANDLE_VALUE;
  }
  const bool truncates =
      existing.exists && (disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING);
  if (existing.exists && !existing.is_directory) {
    if ((existing.attributes & FILE_ATTRIBUTE_READONLY) && (wants_write || truncates)) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Windows refuses to overwrite a hidden or system file unless the caller asks for the same
    // attributes.
    DWORD protected_bits = existing.attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    // A hidden file (0x2) overwritten with flags 0x80 gives 0 on the left and 2 on the right, so
    // it is refused; flags 0x82 would pass.
    if (disposition == CREATE_ALWAYS && (flags & protected_bits) != protected_bits) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition == TRUNCATE_EXISTING && !wants_write) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
  }
  // Writers get O_RDWR even without read access, because the share markers are read locks and need
  // a readable descriptor. O_TRUNC is left out on purpose: a sharing violation found later must
  // not have emptied the file.
  int open_flags = O_CLOEXEC | (wants_write && !existing.is_directory ? O_RDWR : O_RDONLY);
  // O_EXCL guarantees that this call made the file, which the removal after a sharing violation
  // and the first-time metadata below rely on.
  if (!existing.exists)
    open_flags |= O_CREAT | O_EXCL;
  if (no_follow)
    open_flags |= O_NOFOLLOW;
  int fd = ::open(host.c_str(), open_flags, 0644);
  if (fd < 0 && no_follow && errno == ELOOP)
    return OpenLinkItself(host, access, disposition);  // it became a link since it was looked at
  if (fd < 0) {
    SetLastError(errno == ENOENT ? MissingError(host) : ErrorFromErrno(errno, host));
    return INVALID_HANDLE_VALUE;
  }
  // The mark sits on another handle's descriptor, so it can only be looked up once this one is
  // open.
  if (existing.exists && IsDeletePending(fd)) {
    ::close(fd);
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  // A handle without data or delete access (attributes only) takes no part in sharing.
  const bool data_access = WantsRead(access) || wants_write || WantsDelete(access);
  if (data_access && !AcquireShareMode(fd, access, share)) {
    ::close(fd);
    // Removes the file this call has just made, so that a failed open leaves no empty file behind.
    if (!existing.exists)
      ::unlink(host.c_str());
    SetLastError(ERROR_SHARING_VIOLATION);
    return INVALID_HANDLE_VALUE;
  }
  if (!existing.exists) {
    // The low 16 bits of the flags carry the attributes; the FILE_FLAG values lie above them.
    WriteAttributes(host, (flags & 0xFFFF) | FILE_ATTRIBUTE_ARCHIVE);
    // The creation time is stored explicitly, and the host's own times are replaced, so that new
    // files follow the emulated clock.
    WriteCreationNs(fd, glint::machine::EmulatedNowNs());
    TouchLastWrite(fd);
  } else if (truncates) {
    if (::ftruncate(fd, 0) != 0) {
      SetLastError(ErrorFromErrno(errno, host));
      ::close(fd);
      return INVALID_HANDLE_VALUE;
    }
    // CREATE_ALWAYS replaces the attributes as for a new file, while TRUNCATE_EXISTING keeps them.
    // Neither changes a stored creation time.
    if (disposition == CREATE_ALWAYS)
      WriteAttributes(host, (flags & 0xFFFF) | FILE_ATTRIBUTE_ARCHIVE);
    TouchLastWrite(fd);
  }
  // The object takes over fd here; a failure below closes it by dropping the object.
  auto object = std::make_shared<FileObject>(fd, access, host, existing.is_directory,
                                             (flags & FILE_FLAG_DELETE_ON_CLOSE) != 0);
  if (!object->RememberEntry()) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return INVALID_HANDLE_VALUE;
  }
  // A granted share mode without FILE_SHARE_WRITE means no other handle has write access now or
  // can get it while this one is open, so buffered bytes cannot go stale.
  if (WantsRead(access) && !wants_write && (share & FILE_SHARE_WRITE) == 0 &&
      !existing.is_directory)
    object->EnableReadAhead();
  // The folder is pinned only for handles that take part in sharing; one opened for attributes
  // alone leaves its path free.
  if (existing.is_directory && (flags & FILE_FLAG_BACKUP_SEMANTICS) && data_access &&
      (share & FILE_SHARE_DELETE) == 0)
    object->HoldAsFolder(full_name, RedirectionActiveOnThisThread());
  HANDLE handle = AllocateHandle(object);
  // CREATE_ALWAYS and OPEN_ALWAYS report on success whether the file was there.
  if (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS)
    SetLastError(existing.exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

}  // namespace

HANDLE CreateFileW(LPCWSTR name,
                   DWORD access,
                   DWORD share_mode,
                   SECURITY_ATTRIBUTES*,
                   DWORD disposition,
                   DWORD flags_and_attributes,
                   HANDLE) {
  // The range test works because the dispositions are consecutive, from CREATE_NEW (1) to
  // TRUNCATE_EXISTING (5).
  if (name == nullptr || disposition < CREATE_NEW || disposition > TRUNCATE_EXISTING) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  if (FaultCall("CreateFileW", View(name)))
    return INVALID_HANDLE_VALUE;
  auto host = glint::platform::ResolveForFileCall(View(name));
  if (!host)
    return INVALID_HANDLE_VALUE;
  // The host path is what gets opened; the full Windows name is passed along for a folder that may
  // have to be held.
  return OpenFile(*host, glint::platform::FullPathOf(View(name)), access, share_mode, disposition,
                  flags_and_attributes);
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, void*) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  // Cleared before the first check that can fail, so the caller never reads a stale count after an
  // error.
  if (read != nullptr)
    *read = 0;
  if (FaultCall("ReadFile", object->host_path().filename().u16string()))
    return FALSE;
  // Access alone is not enough: a folder or link handle may carry read access but has no data to
  // give.
  if (!object->CanRead() || object->is_directory() || object->is_link()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::size_t total = 0;
  if (!object->Read(static_cast<char*>(buffer), to_read, total)) {
    SetLastError(ERROR_READ_FAULT);
    return FALSE;
  }
  // At the end of the file this is less than requested, or 0, and the call still returns TRUE.
  if (read != nullptr)
    *read = static_cast<DWORD>(total);
  return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, DWORD* written, void*) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  if (written != nullptr)
    *written = 0;
  if (FaultCall("WriteFile", object->host_path().filename().u16string()))
    return FALSE;
  if (!object->CanWrite() || object->is_directory() || object->is_link()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  object->SyncPosition();
  // Repeated for each call, so data lands behind whatever other handles have appended meanwhile.
  if (object->AppendOnly())
    ::lseek(object->fd(), 0, SEEK_END);
  DWORD total = 0;
  const auto* in = static_cast<const char*>(buffer);
  // The host may accept part of the data, so the loop goes on from in + total until all of it is
  // written.
  while (total < to_write) {
    ssize_t put = ::write(object->fd(), in + total, to_write - total);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      SetLastError(errno == ENOSPC ? ERROR_DISK_FULL : ERROR_WRITE_FAULT);
      return FALSE;
    }
    total += static_cast<DWORD>(put);
  }
  // Only marks the handle; the time itself is set when the times are read through it or when it
  // closes.
  object->MarkWritten();
  if (written != nullptr)
    *written = total;
  return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  if (!object->CanWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  ::fsync(object->fd());
  return TRUE;
}

// Cuts or extends the file to the handle's position: at offset 100 a 4096-byte file shrinks to 100
// bytes, and at 5000 it grows with zeros.
BOOL SetEndOfFile(HANDLE file) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  if (!object->CanWrite()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  object->SyncPosition();
  off_t position = ::lseek(object->fd(), 0, SEEK_CUR);
  if (position < 0 || ::ftruncate(object->fd(), position) != 0) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE;
  }
  object->MarkWritten();
  return TRUE;
}

BOOL SetFilePointerEx(HANDLE file,
                      LARGE_INTEGER distance,
                      LARGE_INTEGER* new_position,
                      DWORD method) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  int whence = method == FILE_BEGIN ? SEEK_SET : method == FILE_CURRENT ? SEEK_CUR : SEEK_END;
  // The mapping above turns unknown methods into SEEK_END, so this check has to reject them before
  // whence is used.
  if (method > FILE_END) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Without this, FILE_CURRENT would count from the end of the read-ahead and not from where the
  // caller has read to.
  object->SyncPosition();
  // Finds the base as an absolute offset first, so a negative result can be told apart. With
  // FILE_END, a size of 1000 and a distance of -200 lead to 800.
  off_t base = ::lseek(object->fd(), 0, whence);
  if (base < 0 || base + distance.QuadPart < 0) {
    SetLastError(ERROR_NEGATIVE_SEEK);
    return FALSE;
  }
  off_t result = ::lseek(object->fd(), base + distance.QuadPart, SEEK_SET);
  if (new_position != nullptr)
    new_position->QuadPart = result;
  return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method) {
  LARGE_INTEGER move;
  // The low half passes through DWORD so that its sign does not spill into the high half: high 1
  // and low -1 make 0x1FFFFFFFF. Without a high half, distance is a signed 32-bit move.
  move.QuadPart = distance_high != nullptr
                      ? static_cast<LONGLONG>((static_cast<std::uint64_t>(*distance_high) << 32) |
                                              static_cast<DWORD>(distance))
                      : distance;
  LARGE_INTEGER result;
  if (!SetFilePointerEx(file, move, &result, method))
    return INVALID_SET_FILE_POINTER;
  if (distance_high != nullptr)
    *distance_high = static_cast<LONG>(result.QuadPart >> 32);
  // A valid position can have 0xFFFFFFFF as its low half, the same as INVALID_SET_FILE_POINTER, so
  // callers tell success by the cleared last error.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(result.QuadPart & 0xFFFFFFFF);
}

BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  struct stat info {};
  if (::fstat(object->fd(), &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  size->QuadPart = info.st_size;
  return TRUE;
}

DWORD GetFileSize(HANDLE file, DWORD* size_high) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size))
    return INVALID_FILE_SIZE;
  if (size_high != nullptr)
    *size_high = static_cast<DWORD>(static_cast<std::uint64_t>(size.QuadPart) >> 32);
  // Cleared for the same reason: the low half of a real size can equal INVALID_FILE_SIZE.
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write) {
  using namespace glint::platform;
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  // Makes the pending stamp first, so the fstat below already sees it.
  object->StampPendingWrite();
  struct stat info {};
  if (::fstat(object->fd(), &info) != 0) {
    SetLastError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  // Each output is optional. The creation time comes from its extended attribute, by path, and the
  // other two come from the descriptor.
  if (creation != nullptr)
    *creation = FileTimeFromUnixNs(ReadCreationNs(object->host_path(), info));
  if (last_access != nullptr)
    *last_access = FileTimeFromUnixNs(StatAtimeNs(info));
  if (last_write != nullptr)
    *last_write = FileTimeFromUnixNs(StatMtimeNs(info));
  return TRUE;
}

BOOL SetFileTime(HANDLE file,
                 const FILETIME* creation,
                 const FILETIME* last_access,
                 const FILETIME* last_write) {
  using namespace glint::platform;
  auto object = FileFromHandle(file);
  if (!object)
    return FALSE;
  struct timespec times[2];
  // UTIME_OMIT tells futimens to leave that time as it is, so a null argument changes nothing.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  auto to_timespec = [](const FILETIME& time, struct timespec& out) {
    std::int64_t ns = UnixNsFromFileTime(time);
    out.tv_sec = ns / 1000000000;
    out.tv_nsec = ns % 1000000000;
    // Division truncates toward zero, but tv_nsec must not be negative. For -1 ns the parts 0 and
    // -1 become -1 second and 999999999 ns.
    if (out.tv_nsec < 0) {
      out.tv_nsec += 1000000000;
      out.tv_sec -= 1;
    }
  };
  if (last_access != nullptr)
    to_timespec(*last_access, times[0]);
  if (last_write != nullptr)
    to_timespec(*last_write, times[1]);
  if (::futimens(object->fd(), times) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Drops the pending stamp once the explicit time is in place; otherwise closing the handle would
  // overwrite it with the emulated present.
  if (last_write != nullptr)
    object->ForgetPendingWrite();
  if (creation != nullptr)
    WriteCreationNs(object->fd(), UnixNsFromFileTime(*creation));
  return TRUE;
}
