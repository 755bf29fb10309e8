/*
 * Works on the site through open folder descriptors and lets each file appear under its final name
 * by a rename. SiteFolder::Open holds the root, OpenParent walks down from it, and CreatePending
 * or LinkInto then works in a folder so opened. A pending file is filled through WriteAll and then
 * either committed or unlinked by its destructor. Callers build their messages from errno, so
 * cleanup after a failed call must preserve it.
 */
#include "tools/publish/site_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>
#include <utility>

namespace glint::publish {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The generator is seeded once per process. Names are not checked against the folder, so callers
// create them exclusively and retry on EEXIST. A draw of 0x1f gives .glint-publish-1f.tmp.
std::string TemporaryName() {
  static std::mt19937_64 random{std::random_device{}()};
  std::ostringstream name;
  name << ".glint-publish-" << std::hex << random() << ".tmp";
  return name.str();
}

}  // namespace

Descriptor::~Descriptor() {
  if (fd_ >= 0)
    ::close(fd_);
}

Descriptor& Descriptor::operator=(Descriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// `folder` is borrowed and must stay open until this object is gone, because Commit and the
// destructor both use it; `file` is owned.
PendingFile::PendingFile(int folder, std::string temporary_name, Descriptor file)
    : folder_(folder), temporary_name_(std::move(temporary_name)), file_(std::move(file)) {}

// Emptying the other object's name stops its destructor from unlinking the file this one now looks
// after.
PendingFile::PendingFile(PendingFile&& other) noexcept
    : folder_(other.folder_),
      temporary_name_(std::exchange(other.temporary_name_, std::string())),
      file_(std::move(other.file_)),
      committed_(other.committed_) {}

PendingFile::~PendingFile() {
  if (!committed_ && !temporary_name_.empty())
    ::unlinkat(folder_, temporary_name_.c_str(), 0);
}

bool PendingFile::Commit(const std::string& name) {
  // Syncing before the rename keeps the final name from standing for data not yet on disk.
  // release() gives up the descriptor so that file_ does not close it a second time.
  if (::fsync(file_.get()) != 0 || ::close(file_.release()) != 0)
    return false;
  if (::renameat(folder_, temporary_name_.c_str(), folder_, name.c_str()) != 0)
    return false;
  committed_ = true;
  return true;
}

std::optional<SiteFolder> SiteFolder::Open(const std::filesystem::path& root, std::string& error) {
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    error = "cannot create " + root.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  Descriptor fd(::open(root.c_str(), kFolderFlags));
  if (!fd.valid()) {
    error = "cannot open the folder " + root.string() + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return SiteFolder(std::move(fd));
}

Descriptor SiteFolder::OpenParent(const std::string& relative_file) const {
  // Starts from a duplicate, so the caller can close the result while root_ stays open. For
  // "a/b/c.xml" the loop opens "a", then "b", finds no further slash and returns b's descriptor; a
  // name without a slash returns the root's duplicate.
  Descriptor current(::dup(root_.get()));
  std::size_t start = 0;
  while (current.valid()) {
    std::size_t slash = relative_file.find('/', start);
    if (slash == std::string::npos)
      return current;
    std::string part = relative_file.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == "." || part == "..") {
      errno = EINVAL;  // the plan never makes such a path; refuse rather than leave the site
      return Descriptor();
    }
    if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      return Descriptor();
    current = Descriptor(::openat(current.get(), part.c_str(), kFolderFlags));
  }
  return current;
}

Descriptor SiteFolder::OpenExisting(int folder, const std::string& name) {
  return Descriptor(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
}

std::optional<PendingFile> SiteFolder::CreatePending(int folder) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = TemporaryName();
    int fd =
        ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0)
      return PendingFile(folder, name, Descriptor(fd));
    if (errno != EEXIST)
      return std::nullopt;
  }
  return std::nullopt;
}

bool SiteFolder::LinkInto(int from_folder,
                          const std::string& from_name,
                          int folder,
                          const std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string temporary = TemporaryName();
    // linkat refuses an existing name, so it cannot replace `name` itself; the rename below can.
    if (::linkat(from_folder, from_name.c_str(), folder, temporary.c_str(), 0) != 0) {
      if (errno == EEXIST)
        continue;
      return false;
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0)
      return true;
    int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  return false;
}

// Compares device and inode; a missing name gives false. A caller needs this answer before
// LinkInto: rename does nothing, yet succeeds, when both names are already one file, and the
// temporary name would stay.
bool SiteFolder::SameFile(int folder_a, const std::string& a, int folder_b, const std::string& b) {
  struct stat first {
  }, second{};
  return ::fstatat(folder_a, a.c_str(), &first, AT_SYMLINK_NOFOLLOW) == 0 &&
         ::fstatat(folder_b, b.c_str(), &second, AT_SYMLINK_NOFOLLOW) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool WriteAll(int fd, const void* bytes, std::size_t size) {
  const char* cursor = static_cast<const char*>(bytes);
  while (size > 0) {
    ssize_t written = ::write(fd, cursor, size);
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    cursor += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

std::string BaseName(const std::string& relative_file) {
  std::size_t slash = relative_file.rfind('/');
  return slash == std::string::npos ? relative_file : relative_file.substr(slash + 1);
}

}  // namespace glint::publish
