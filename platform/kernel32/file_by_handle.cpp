// Calls that act on what a handle refers to rather than on a name: SetFileInformationByHandle
// (delete and rename) and GetFinalPathNameByHandleW. Each file handle keeps its own descriptor
// of the folder its entry was opened in (FileObject::RememberEntry), so the entry is found
// there and checked to still name the handle's file before anything is done to it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/path_map.h"
#include "platform/text.h"

namespace {

using namespace glint::platform;

constexpr DWORD kNotSameDevice = ERROR_NOT_SAME_DEVICE;

// Descriptor 7 gives /proc/self/fd/7, which the kernel resolves to the open file itself. Paths
// built on it keep reaching the same folder even after that folder is renamed.
std::filesystem::path DescriptorPath(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

// A descriptor that closes itself unless released.
class OwnedFd {
 public:
  explicit OwnedFd(int fd = -1) : fd_(fd) {}
  ~OwnedFd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  // The old descriptor is closed only after the right-hand side has been evaluated, so `folder =
  // openat(folder.get(), ...)` can step down from the folder it replaces.
  OwnedFd& operator=(int fd) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = fd;
    return *this;
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the destructor no longer closes what the caller now owns.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

// The iterator skips "." and "..", so an empty folder starts at the end. A folder that cannot be
// read counts as not empty, which blocks its deletion.
bool FolderIsEmpty(int fd) {
  std::error_code error;
  std::filesystem::directory_iterator it(DescriptorPath(fd), error);
  return !error && it == std::filesystem::directory_iterator();
}

// Sets or clears the mark for deletion; no entry is removed here. The mark is kept both on the
// handle's object and through MarkDeletePending on its descriptor, and the two must change
// together.
BOOL SetDisposition(FileObject& object, const FILE_DISPOSITION_INFO& info) {
  if (!info.DeleteFile) {
    object.SetDeletePending(false);
    MarkDeletePending(object.fd(), false);
    return TRUE;
  }
  // Without a known folder, or once the name has come to stand for another file, a deletion by
  // name could hit the wrong entry.
  if (object.parent_fd() < 0 || !object.EntryStillNamesFile())
    return Fail(ERROR_ACCESS_DENIED);
  struct stat info_now {};
  if (::fstat(object.fd(), &info_now) != 0)
    return Fail(ERROR_GEN_FAILURE);
  // A link is exempt from both tests below. Otherwise a folder must be empty and a file must not
  // be read-only.
  if (!object.is_link()) {
    if (object.is_directory() && !FolderIsEmpty(object.fd()))
      return Fail(ERROR_DIR_NOT_EMPTY);
    if (!object.is_directory() &&
        (ReadAttributes(object.host_path(), info_now, false) & FILE_ATTRIBUTE_READONLY))
      return Fail(ERROR_ACCESS_DENIED);
  }
  object.SetDeletePending(true);
  MarkDeletePending(object.fd(), true);
  return TRUE;
}

// A rename's destination as an open folder plus one name in it. Holding the descriptor means the
// check and the rename act on the same folder even if its path changes in between.
struct RenameTarget {
  OwnedFd folder;
  std::string name;
};

// The folder and name a rename goes to: components below the RootDirectory handle's folder,
// walked without following a link, or a path resolved as every file call resolves one.
std::optional<DWORD> FindTarget(const FILE_RENAME_INFO& info, RenameTarget& target) {
  // FileNameLength counts bytes and the name need not end in a null: 10 bytes make 5 characters.
  std::u16string name(info.FileName, info.FileNameLength / sizeof(WCHAR));
  if (name.empty() || name.find(u'\0') != std::u16string::npos)
    return ERROR_INVALID_PARAMETER;
  if (info.RootDirectory == nullptr) {
    auto host = ResolveForFileCall(name);
    if (!host)
      return GetLastError();
    std::string leaf = host->filename().string();
    if (leaf.empty() || leaf == "." || leaf == "..")
      return ERROR_INVALID_NAME;
    // O_PATH is enough, since the descriptor serves only as a base for the *at calls and for /proc
    // paths. A missing parent folder fails here.
    target.folder = ::open(host->parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (target.folder.get() < 0)
      return ERROR_PATH_NOT_FOUND;
    target.name = leaf;
    return std::nullopt;
  }
  auto root = LookupHandleAs<FileObject>(info.RootDirectory);
  if (!root)
    return ERROR_INVALID_HANDLE;
  if (!root->is_directory() || root->is_link())
    return ERROR_INVALID_PARAMETER;
  // Refuses rooted names such as "\x" and names with a drive such as "C:x".
  if (name.front() == u'\\' || (name.size() >= 2 && name[1] == u':'))
    return ERROR_INVALID_PARAMETER;  // only a relative name goes with a folder handle
  std::vector<std::u16string> parts = glint::machine::SplitWindowsPath(name);
  for (const std::u16string& part : parts) {
    if (!glint::machine::IsValidComponent(part))
      return ERROR_INVALID_NAME;
  }
  if (parts.empty())
    return ERROR_INVALID_NAME;
  // A duplicate is walked, because each step closes the descriptor it leaves and the caller's
  // folder handle must stay open.
  target.folder = ::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0);
  // Stops before the last part: for "a\b\c" it opens a, then b, and leaves c as the target's name.
  // A failed step leaves -1, which ends the loop and is reported once below.
  for (std::size_t i = 0; i + 1 < parts.size() && target.folder.get() >= 0; ++i) {
    std::string part =
        glint::machine::ResolveComponent(DescriptorPath(target.folder.get()), ToUtf8(parts[i]));
    // With O_PATH, O_NOFOLLOW alone would open a link itself; O_DIRECTORY is what makes a link
    // fail here.
    target.folder =
        ::openat(target.folder.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
  }
  if (target.folder.get() < 0)
    return ERROR_PATH_NOT_FOUND;
  target.name =
      glint::machine::ResolveComponent(DescriptorPath(target.folder.get()), ToUtf8(parts.back()));
  return std::nullopt;
}

// What stands at the target decides whether the rename may replace it, as MoveFileExW does.
std::optional<DWORD> CheckTarget(const FileObject& object,
                                 const RenameTarget& target,
                                 bool replace) {
  struct stat existing {
  }, mine{};
  // Nothing found means nothing to protect; if the lookup failed for another reason, the rename
  // itself will report it.
  if (::fstatat(target.folder.get(), target.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
    return std::nullopt;
  if (::fstat(object.fd(), &mine) == 0 && mine.st_dev == existing.st_dev &&
      mine.st_ino == existing.st_ino)
    return std::nullopt;  // the same file under another spelling
  // Tested before the target's kind, so without permission to replace the answer is
  // ERROR_ALREADY_EXISTS even for a folder or a read-only file.
  if (!replace)
    return ERROR_ALREADY_EXISTS;
  std::filesystem::path path = DescriptorPath(target.folder.get()) / target.name;
  // An existing folder is never replaced, nor is a read-only file. A link is judged as the link,
  // not by what it points to.
  if (S_ISDIR(existing.st_mode) ||
      (!S_ISLNK(existing.st_mode) &&
       (ReadAttributes(path, existing, false) & FILE_ATTRIBUTE_READONLY)))
    return ERROR_ACCESS_DENIED;
  if (!S_ISLNK(existing.st_mode)) {
    // Opened only so that AnyHandleDeniesDelete has a descriptor to identify the file by; it
    // closes at the end of this block.
    OwnedFd other(
        ::openat(target.folder.get(), target.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (other.get() >= 0 && AnyHandleDeniesDelete(other.get()))
      return ERROR_SHARING_VIOLATION;
  }
  return std::nullopt;
}

BOOL Rename(FileObject& object, const FILE_RENAME_INFO& info) {
  RenameTarget target;
  // The target is resolved first, so a bad name is reported ahead of any trouble with the handle's
  // own entry.
  if (auto error = FindTarget(info, target))
    return Fail(*error);
  if (object.parent_fd() < 0)
    return Fail(ERROR_ACCESS_DENIED);
  if (!object.EntryStillNamesFile())
    return Fail(ERROR_FILE_NOT_FOUND);
  const bool replace = info.ReplaceIfExists != 0;
  if (auto error = CheckTarget(object, target, replace))
    return Fail(*error);
  // RENAME_NOREPLACE makes the kernel refuse an entry that appeared after CheckTarget looked. A
  // move to another file system fails with EXDEV and is reported, not turned into a copy.
  if (::renameat2(object.parent_fd(), object.entry_name().c_str(), target.folder.get(),
                  target.name.c_str(), replace ? 0 : RENAME_NOREPLACE) != 0) {
    switch (errno) {
      case EEXIST:
        return Fail(ERROR_ALREADY_EXISTS);
      case ENOENT:
        return Fail(ERROR_FILE_NOT_FOUND);
      case EXDEV:
        return Fail(kNotSameDevice);
      default:
        return Fail(ErrorFromErrno(errno, DescriptorPath(target.folder.get()) / target.name));
    }
  }
  // The folder's descriptor passes to the object, so later calls on this handle start from the new
  // entry; without release() it would be closed when `target` goes out of scope.
  object.MovedTo(target.folder.release(), target.name);
  return TRUE;
}

}  // namespace

BOOL SetFileInformationByHandle(HANDLE file,
                                FILE_INFO_BY_HANDLE_CLASS information_class,
                                LPVOID information,
                                DWORD size) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object)
    return Fail(ERROR_INVALID_HANDLE);
  if (information == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  if (information_class == FileDispositionInfo) {
    if (size < sizeof(FILE_DISPOSITION_INFO))
      return Fail(ERROR_INVALID_PARAMETER);
  } else if (information_class == FileRenameInfo) {
    const auto* rename = static_cast<const FILE_RENAME_INFO*>(information);
    // The order matters: the size must reach FileName before FileNameLength may be read, and that
    // also keeps the subtraction from wrapping. If FileName began at offset 20, a size of 30 would
    // allow 10 bytes of name.
    if (size < offsetof(FILE_RENAME_INFO, FileName) ||
        rename->FileNameLength > size - offsetof(FILE_RENAME_INFO, FileName) ||
        rename->FileNameLength % sizeof(WCHAR) != 0)
      return Fail(ERROR_INVALID_PARAMETER);
  } else {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (FaultCall("SetFileInformationByHandle", ToUtf16(object->entry_name())))
    return FALSE;
  // Both operations take the entry out of its folder, so both need a handle that may delete.
  if (!object->CanDelete())
    return Fail(ERROR_ACCESS_DENIED);
  if (information_class == FileDispositionInfo)
    return SetDisposition(*object, *static_cast<const FILE_DISPOSITION_INFO*>(information));
  return Rename(*object, *static_cast<const FILE_RENAME_INFO*>(information));
}

DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // VOLUME_NAME_DOS is 0 and has no bit of its own; it is what remains when none of the other
  // volume flags is set.
  const DWORD volume = flags & (VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE);
  if ((flags & ~(FILE_NAME_OPENED | VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE)) != 0 ||
      (volume != VOLUME_NAME_DOS && volume != VOLUME_NAME_NONE)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The kernel's own record of where the descriptor's file is now.
  std::error_code error;
  std::filesystem::path host = std::filesystem::read_symlink(DescriptorPath(object->fd()), error);
  const std::string deleted = " (deleted)";
  const std::string text = host.string();
  // Linux adds " (deleted)" to the link of a removed file, and pipes or sockets give text that
  // does not start with a slash. Neither has a path to return.
  if (error || text.empty() || text.front() != '/' ||
      (text.size() > deleted.size() &&
       text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::u16string windows = glint::machine::MapFromHost(host);
  // For C:\dir\f.txt, VOLUME_NAME_NONE drops the two characters of the drive and gives \dir\f.txt;
  // otherwise the result is \\?\C:\dir\f.txt.
  std::u16string result = volume == VOLUME_NAME_NONE ? windows.substr(2) : u"\\\\?\\" + windows;
  // The size needed counts the ending null, but the length returned on success does not. A
  // 10-character result with size 10 returns 11 and writes nothing; with size 11 it is copied and
  // returns 10.
  if (result.size() >= size || path == nullptr)
    return static_cast<DWORD>(result.size() + 1);
  result.copy(path, result.size());
  path[result.size()] = u'\0';
  return static_cast<DWORD>(result.size());
}
