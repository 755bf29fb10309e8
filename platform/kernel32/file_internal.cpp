/*
 * Gives an open host descriptor the behaviour of a Windows file handle. Share modes live as locks
 * on marker bytes of the file itself, so processes see each other's handles through the kernel,
 * and a machine-wide lock makes checking and recording them one step. Within the process, a
 * mutex-guarded set holds the handles that still owe a last-write stamp; reading the times,
 * closing the handle or ending the process settles the debt. Attributes and creation time sit in
 * extended attributes, and the remaining helpers convert times and errno values.
 */
#include "platform/kernel32/file_internal.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include "platform/kernel32/files.h"
#include "platform/kernel32/held_folders.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/win/errors.h"

namespace glint::platform {
namespace {

// One byte per marker, far beyond any real file's data: every handle holds a read lock on the
// marker of each access kind it has and on the marker of each kind it refuses to share. A new
// open conflicts when a probe for a write lock on the relevant marker finds another handle's
// read lock.
constexpr off_t kMarkerBase = 0x7FFF000000000000LL;
// Each value is a byte offset from kMarkerBase, so the numbers are a protocol between running
// processes and must be the same in all of them.
enum Marker {
  kHasRead = 0,
  kHasWrite,
  kHasDelete,
  kDeniesRead,
  kDeniesWrite,
  kDeniesDelete,
  kDeletePending
};

// F_OFD_GETLK replaces the probe with a conflicting lock, or sets its type to F_UNLCK when there
// is none. Locks of the same open file description never conflict, so a handle does not see its
// own markers. A failed query counts as not held.
bool MarkerHeld(int fd, Marker marker) {
  // Zeroing matters beyond tidiness: the OFD lock commands require l_pid to be 0.
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kMarkerBase + marker;
  probe.l_len = 1;
  if (::fcntl(fd, F_OFD_GETLK, &probe) != 0)
    return false;
  return probe.l_type != F_UNLCK;
}

// Read locks coexist, so many handles can hold the same marker. The lock belongs to the open file
// description and goes when its last descriptor closes, even if the process dies. The descriptor
// must be open for reading.
bool HoldMarker(int fd, Marker marker) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase + marker;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

bool DropMarker(int fd, Marker marker) {
  struct flock lock {};
  lock.l_type = F_UNLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase + marker;
  lock.l_len = 1;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// A path through this link reaches the open folder itself, even after the folder was renamed or
// its old path was given to something else.
std::filesystem::path DescriptorPath(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

constexpr const char* kAttributeName = "user.glint.attributes";
constexpr const char* kCreationName = "user.glint.created";

}  // namespace

// Takes over fd, which the destructor closes.
FileObject::FileObject(int fd,
                       DWORD access,
                       std::filesystem::path host_path,
                       bool is_directory,
                       bool delete_on_close)
    : fd_(fd),
      access_(access),
      host_path_(std::move(host_path)),
      is_directory_(is_directory),
      delete_on_close_(delete_on_close) {}

// The steps need the descriptors open: deleting compares identities through fd_ and parent_fd_,
// and stamping writes times through fd_. Both are closed last.
FileObject::~FileObject() {
  if (held_)
    ReleaseFolder(this);
  if (delete_on_close_ || delete_pending_) {
    // Without a remembered folder the path is all there is to delete by. With one, the name is
    // removed only if it still refers to this file, so another file that took the name survives.
    if (parent_fd_ < 0)
      ::unlink(host_path_.c_str());
    else if (EntryStillNamesFile())
      ::unlinkat(parent_fd_, entry_name_.c_str(), is_directory_ && !is_link_ ? AT_REMOVEDIR : 0);
  } else {
    StampPendingWrite();
  }
  // Does nothing after a stamp. On the delete branch it takes the object out of the pending set,
  // which would otherwise keep a pointer to freed memory.
  ForgetPendingWrite();
  ::close(fd_);
  if (parent_fd_ >= 0)
    ::close(parent_fd_);
}

namespace {

// The handles with a pending stamp, so that the end of the process can make them. A handle
// enters at its first write after a stamp and leaves under the same lock, before it closes.
struct PendingWrites {
  std::mutex mutex;
  std::unordered_set<FileObject*> objects;
};

// The static initializer runs once, even with racing threads, and registers the exit handler with
// it. The set is never freed, so handles destroyed late in the exit can still take its mutex.
PendingWrites& Pending() {
  static PendingWrites* pending = [] {
    std::atexit(StampAllPendingWrites);
    return new PendingWrites();
  }();
  return *pending;
}

}  // namespace

// The first check keeps repeated writes off the mutex. The exchange under the lock then lets one
// of several racing writers insert the handle.
void FileObject::MarkWritten() {
  if (written_.load(std::memory_order_relaxed))
    return;
  PendingWrites& pending = Pending();
  std::lock_guard lock(pending.mutex);
  if (!written_.exchange(true, std::memory_order_relaxed))
    pending.objects.insert(this);
}

void FileObject::StampPendingWrite() {
  if (!written_.load(std::memory_order_relaxed))
    return;
  PendingWrites& pending = Pending();
  std::lock_guard lock(pending.mutex);
  // Checked again under the lock, since another thread may have stamped or forgotten the write
  // after the first look.
  if (written_.load(std::memory_order_relaxed)) {
    pending.objects.erase(this);
    StampPendingWriteLocked();
  }
}

// Leaves the set alone: StampPendingWrite erases its one entry, while StampAllPendingWrites clears
// the set after its loop, because erasing inside the loop would invalidate the iterator.
void FileObject::StampPendingWriteLocked() {
  written_.store(false, std::memory_order_relaxed);
  TouchLastWrite(fd_);
}

void FileObject::ForgetPendingWrite() {
  if (!written_.load(std::memory_order_relaxed))
    return;
  PendingWrites& pending = Pending();
  std::lock_guard lock(pending.mutex);
  if (written_.exchange(false, std::memory_order_relaxed))
    pending.objects.erase(this);
}

void StampAllPendingWrites() {
  PendingWrites& pending = Pending();
  std::lock_guard lock(pending.mutex);
  for (FileObject* object : pending.objects)
    object->StampPendingWriteLocked();
  pending.objects.clear();
}

bool FileObject::RememberEntry() {
  std::string name = host_path_.filename().string();
  if (name.empty() || name == "." || name == "..")
    return true;  // a held folder itself, named by its own descriptor
  // O_PATH is enough to resolve names below the folder and does not need read permission on it.
  int parent = ::open(host_path_.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0)
    return false;
  MovedTo(parent, std::move(name));
  return true;
}

// Closes the previous folder descriptor before taking the new one. The path is rebuilt last, as it
// needs both new values: descriptor 7 and name a.txt give /proc/self/fd/7/a.txt.
void FileObject::MovedTo(int parent_fd, std::string name) {
  if (parent_fd_ >= 0)
    ::close(parent_fd_);
  parent_fd_ = parent_fd;
  entry_name_ = std::move(name);
  host_path_ = DescriptorPath(parent_fd_) / entry_name_;
}

// Compares device and inode of the descriptor with those of the name. The name is not followed, so
// a link handle is compared with the link and not with its target. A failed stat counts as a
// mismatch.
bool FileObject::EntryStillNamesFile() const {
  struct stat mine {
  }, named{};
  return parent_fd_ >= 0 && ::fstat(fd_, &mine) == 0 &&
         ::fstatat(parent_fd_, entry_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         mine.st_dev == named.st_dev && mine.st_ino == named.st_ino;
}

void FileObject::HoldAsFolder(std::u16string_view full_path, bool redirected) {
  HoldFolder(this, full_path, redirected, fd_);
  held_ = true;
}

// Serves buffered bytes first, then goes to the host. With read-ahead on and enough data in the
// file, 64 calls of 1 KiB cost one host read of 64 KiB.
bool FileObject::Read(char* out, std::size_t size, std::size_t& got) {
  got = 0;
  constexpr std::size_t kReadAhead = 64 * 1024;
  while (got < size) {
    std::size_t buffered = read_ahead_.size() - read_ahead_used_;
    if (buffered > 0) {
      std::size_t take = std::min(buffered, size - got);
      std::memcpy(out + got, read_ahead_.data() + read_ahead_used_, take);
      read_ahead_used_ += take;
      got += take;
      continue;
    }
    // Reached with an empty buffer only. A remainder of 64 KiB or more is read straight into the
    // caller's memory, which saves a copy.
    bool refill = read_ahead_enabled_ && size - got < kReadAhead;
    char* target = refill ? nullptr : out + got;
    if (refill) {
      read_ahead_.resize(kReadAhead);
      target = read_ahead_.data();
    }
    ssize_t n = ::read(fd_, target, refill ? kReadAhead : size - got);
    if (n < 0 && errno == EINTR)
      continue;
    if (refill) {
      read_ahead_.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      read_ahead_used_ = 0;
    }
    if (n < 0)
      return false;
    // End of file is a success: got then holds less than size, possibly 0.
    if (n == 0)
      break;
    // Refilled bytes are not counted yet; the next pass copies them out and counts them there.
    if (!refill)
      got += static_cast<std::size_t>(n);
  }
  return true;
}

// The host position runs ahead by the unread bytes. After 65536 were fetched and 1024 consumed, it
// moves back by 64512 to offset 1024.
void FileObject::SyncPosition() {
  std::size_t buffered = read_ahead_.size() - read_ahead_used_;
  if (buffered > 0)
    ::lseek(fd_, -static_cast<off_t>(buffered), SEEK_CUR);
  read_ahead_.clear();
  read_ahead_used_ = 0;
}

bool FileObject::CanRead() const {
  return WantsRead(access_);
}
bool FileObject::CanWrite() const {
  return WantsWrite(access_);
}
bool FileObject::CanDelete() const {
  return WantsDelete(access_);
}
// True when appending is the sole kind of write access; any general write right lets the handle
// write at its own position.
bool FileObject::AppendOnly() const {
  return (access_ & FILE_APPEND_DATA) != 0 &&
         (access_ & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA)) == 0;
}

bool WantsRead(DWORD access) {
  return (access & (GENERIC_READ | GENERIC_ALL | GENERIC_EXECUTE | FILE_READ_DATA)) != 0;
}
bool WantsWrite(DWORD access) {
  return (access & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
}
bool WantsDelete(DWORD access) {
  return (access & (DELETE | GENERIC_ALL)) != 0;
}

// Tests both directions: what this open wants against what others refuse, then what it refuses
// against what others have. If a reader shares only reading, a second open for writing finds
// kDeniesWrite held and fails.
bool AcquireShareMode(int fd, DWORD access, DWORD share_mode) {
  // The check and the recording are one step across all processes of the machine.
  machine::MachineLock lock("share-modes");
  const bool read = WantsRead(access), write = WantsWrite(access), del = WantsDelete(access);
  if ((read && MarkerHeld(fd, kDeniesRead)) || (write && MarkerHeld(fd, kDeniesWrite)) ||
      (del && MarkerHeld(fd, kDeniesDelete)))
    return false;
  if ((!(share_mode & FILE_SHARE_READ) && MarkerHeld(fd, kHasRead)) ||
      (!(share_mode & FILE_SHARE_WRITE) && MarkerHeld(fd, kHasWrite)) ||
      (!(share_mode & FILE_SHARE_DELETE) && MarkerHeld(fd, kHasDelete)))
    return false;
  // When a marker cannot be set, those already set stay until fd closes, so the caller must close
  // it on false.
  bool ok = true;
  if (read)
    ok &= HoldMarker(fd, kHasRead);
  if (write)
    ok &= HoldMarker(fd, kHasWrite);
  if (del)
    ok &= HoldMarker(fd, kHasDelete);
  if (!(share_mode & FILE_SHARE_READ))
    ok &= HoldMarker(fd, kDeniesRead);
  if (!(share_mode & FILE_SHARE_WRITE))
    ok &= HoldMarker(fd, kDeniesWrite);
  if (!(share_mode & FILE_SHARE_DELETE))
    ok &= HoldMarker(fd, kDeniesDelete);
  return ok;
}

void MarkDeletePending(int fd, bool pending) {
  if (pending)
    (void)HoldMarker(fd, kDeletePending);
  else
    (void)DropMarker(fd, kDeletePending);
}

// A handle that set the mark itself gets false through its own descriptor.
bool IsDeletePending(int fd) {
  return MarkerHeld(fd, kDeletePending);
}

// The lock keeps this from looking between the check and the recording of an open in progress.
bool AnyHandleDeniesDelete(int fd) {
  machine::MachineLock lock("share-modes");
  return MarkerHeld(fd, kDeniesDelete);
}

bool AnyHandleHasWriteOrDelete(int fd) {
  machine::MachineLock lock("share-modes");
  return MarkerHeld(fd, kHasWrite) || MarkerHeld(fd, kHasDelete);
}

// A regular file with nothing stored shows ARCHIVE, while one with a stored 0 shows NORMAL. The
// directory and reparse bits are always derived anew, and NORMAL appears only when no other bit is
// set.
DWORD ReadAttributes(const std::filesystem::path& path, const struct stat& info, bool is_link) {
  DWORD stored = 0;
  bool has_stored =
      ::lgetxattr(path.c_str(), kAttributeName, &stored, sizeof(stored)) == sizeof(stored);
  DWORD attributes = has_stored ? stored : 0;
  attributes &= ~(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL);
  if (S_ISDIR(info.st_mode))
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  else if (!has_stored)
    attributes |= FILE_ATTRIBUTE_ARCHIVE;
  if (is_link)
    attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// Bits outside this mask are dropped, among them NORMAL and the type bits that ReadAttributes
// derives.
void WriteAttributes(const std::filesystem::path& path, DWORD attributes) {
  attributes &= FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY;
  ::lsetxattr(path.c_str(), kAttributeName, &attributes, sizeof(attributes), 0);
}

// Files without a stored creation time, such as those made by other host programs, report their
// last write instead.
std::int64_t ReadCreationNs(const std::filesystem::path& path, const struct stat& info) {
  std::int64_t ns = 0;
  if (::lgetxattr(path.c_str(), kCreationName, &ns, sizeof(ns)) == sizeof(ns))
    return ns;
  return StatMtimeNs(info);
}

void WriteCreationNs(int fd, std::int64_t ns) {
  ::fsetxattr(fd, kCreationName, &ns, sizeof(ns), 0);
}

void TouchLastWrite(int fd) {
  std::int64_t now = machine::EmulatedNowNs();
  struct timespec times[2];
  times[0].tv_sec = now / 1000000000;
  times[0].tv_nsec = now % 1000000000;
  times[1] = times[0];
  ::futimens(fd, times);
}

// FILETIME counts 100 ns ticks from 1601, and the constant moves the origin there from 1970.
// Remainders below 100 ns are lost: 1234 ns becomes 12 ticks and converts back to 1200.
FILETIME FileTimeFromUnixNs(std::int64_t ns) {
  std::uint64_t ticks = static_cast<std::uint64_t>(ns / 100 + 116444736000000000LL);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

std::int64_t UnixNsFromFileTime(const FILETIME& time) {
  std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // The subtraction is signed, so times before 1970 come out negative.
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

std::int64_t StatMtimeNs(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

std::int64_t StatAtimeNs(const struct stat& info) {
  return static_cast<std::int64_t>(info.st_atim.tv_sec) * 1000000000 + info.st_atim.tv_nsec;
}

DWORD ErrorFromErrno(int error_number, const std::filesystem::path& path) {
  switch (error_number) {
    // Windows tells a missing file from a missing folder, so the parent is looked up: if it
    // exists, only the last name is absent.
    case ENOENT: {
      struct stat info {};
      return ::stat(path.parent_path().c_str(), &info) == 0 ? ERROR_FILE_NOT_FOUND
                                                            : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EEXIST:
      return ERROR_ALREADY_EXISTS;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
      return ERROR_ACCESS_DENIED;
    case ENOTEMPTY:
      return ERROR_DIR_NOT_EMPTY;
    case ENOSPC:
      return ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
      return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

}  // namespace glint::platform
