// Internals shared by the file calls: the file object behind a handle, the share-mode table
// kept as open-file-description locks, attributes kept in an extended attribute, and FILETIME
// conversion.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/kernel32/handles.h"
#include "platform/win/types.h"

namespace glint::platform {

class FileObject : public KernelObject {
 public:
  FileObject(int fd,
             DWORD access,
             std::filesystem::path host_path,
             bool is_directory,
             bool delete_on_close);
  ~FileObject() override;
  int fd() const { return fd_; }
  bool CanRead() const;
  bool CanWrite() const;
  bool CanDelete() const;
  bool AppendOnly() const;
  bool is_directory() const { return is_directory_; }
  // A handle to a link itself (FILE_FLAG_OPEN_REPARSE_POINT on a link): a host O_PATH descriptor
  // that can be looked at but not read or written.
  bool is_link() const { return is_link_; }
  void MarkLink() { is_link_ = true; }
  // A folder handle without FILE_SHARE_DELETE: paths below it resolve through it from now on
  // until the handle closes (held_folders.h).
  void HoldAsFolder(std::u16string_view full_path, bool redirected);
  const std::filesystem::path& host_path() const { return host_path_; }

  // Keeps a descriptor of its own to the folder the entry was opened in, and the entry's name
  // there, right after the path was resolved: the handle then names its entry by that folder
  // (host_path() below it) whatever later resolutions or swaps do, and can be deleted or
  // renamed through it. False when the folder could not be opened (no descriptor left).
  [[nodiscard]] bool RememberEntry();
  int parent_fd() const { return parent_fd_; }
  const std::string& entry_name() const { return entry_name_; }
  // The entry now has `name` in the folder of `parent_fd` (taken over) after a rename.
  void MovedTo(int parent_fd, std::string name);
  // True when the folder entry still names this handle's file (identity of the descriptor).
  bool EntryStillNamesFile() const;
  // The name goes when the handle closes (FileDispositionInfo).
  void SetDeletePending(bool pending) { delete_pending_ = pending; }

  // Read-ahead for handles whose file cannot change under them: they read but do not write, and
  // share no write access, so no other handle of the machine can be writing the file. Small
  // sequential reads (1 KiB hashing loops) are then served from one large host read.
  void EnableReadAhead() { read_ahead_enabled_ = true; }
  // Reads up to `size` bytes at the handle's position; false with errno set on a host error.
  bool Read(char* out, std::size_t size, std::size_t& got);
  // Puts the host position back where the handle logically is and drops buffered bytes; every
  // call that uses or moves the position goes through this first.
  void SyncPosition();

  // The last-write time is stamped once per handle rather than on every write: a write only
  // marks the handle, and the emulated present is stamped when the handle closes or when its
  // times are read through it (GetFileTime, GetFileInformationByHandle), as NTFS may defer the
  // update until the handle closes. Reading the emulated clock costs a look at the machine's
  // profile, which per write was a large share of a writer's time. Until then another opener
  // sees the host's own write time, like the stale time Windows may show meanwhile.
  // A process that ends closes its handles, so its pending stamps are made then too.
  void MarkWritten();
  // Stamps the emulated present when a write is pending; clears the mark.
  void StampPendingWrite();
  // An explicit last-write time (SetFileTime) replaces what earlier writes would stamp.
  void ForgetPendingWrite();

 private:
  friend void StampAllPendingWrites();
  // The stamp itself; the caller holds the lock of the pending handles.
  void StampPendingWriteLocked();

  int fd_;
  DWORD access_;
  std::filesystem::path host_path_;
  bool is_directory_;
  bool delete_on_close_;
  bool delete_pending_ = false;
  int parent_fd_ = -1;
  std::string entry_name_;
  bool is_link_ = false;
  bool held_ = false;
  bool read_ahead_enabled_ = false;
  std::atomic<bool> written_ = false;
  std::vector<char> read_ahead_;
  std::size_t read_ahead_used_ = 0;
};

// Stamps every pending last write of the process, as its handles close when it ends.
void StampAllPendingWrites();

// Data access kinds of the share-mode rule.
bool WantsRead(DWORD access);
bool WantsWrite(DWORD access);
bool WantsDelete(DWORD access);

// Checks the share-mode rule for a new open of `fd` and records the new handle's access and
// share mode on it. Returns false (a sharing violation) when it conflicts with an open handle.
bool AcquireShareMode(int fd, DWORD access, DWORD share_mode);
// Marks the file delete-pending for as long as `fd` (the marking handle's descriptor) is open or
// until cleared; new opens of a delete-pending file fail with ERROR_ACCESS_DENIED.
void MarkDeletePending(int fd, bool pending);
bool IsDeletePending(int fd);
// True when some open handle of the file does not share delete access.
bool AnyHandleDeniesDelete(int fd);
// True when some open handle of the file holds the given access kind.
bool AnyHandleHasWriteOrDelete(int fd);

// Windows attributes of a host file (kept in an extended attribute; the directory bit and
// reparse bit come from the file itself).
DWORD ReadAttributes(const std::filesystem::path& path, const struct stat& info, bool is_link);
void WriteAttributes(const std::filesystem::path& path, DWORD attributes);
// Creation time, kept in an extended attribute because the host cannot set one.
std::int64_t ReadCreationNs(const std::filesystem::path& path, const struct stat& info);
void WriteCreationNs(int fd, std::int64_t ns);
// Stamps the last write (and access) time with the emulated present.
void TouchLastWrite(int fd);

FILETIME FileTimeFromUnixNs(std::int64_t ns);
std::int64_t UnixNsFromFileTime(const FILETIME& time);
std::int64_t StatMtimeNs(const struct stat& info);
std::int64_t StatAtimeNs(const struct stat& info);

// Maps a host errno of a path operation to the Windows error.
DWORD ErrorFromErrno(int error_number, const std::filesystem::path& path);

}  // namespace glint::platform
