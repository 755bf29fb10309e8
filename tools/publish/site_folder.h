// The site folder as the build writes it: folders created one component at a time below a held
// folder descriptor, never through a symbolic link, and every file written under a fresh
// temporary name and renamed into place, so that a web server serving the site while it is
// built sends either the old or the new file, never a torn one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace glint::publish {

// An open file or folder descriptor, closed when it goes out of scope.
class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor();
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// A new file in a folder, removed again unless committed under its final name.
class PendingFile {
 public:
  PendingFile(int folder, std::string temporary_name, Descriptor file);
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const { return file_.get(); }
  // Flushes, closes and renames the file over `name` in its folder. False with errno set.
  [[nodiscard]] bool Commit(const std::string& name);

 private:
  int folder_;
  std::string temporary_name_;
  Descriptor file_;
  bool committed_ = false;
};

class SiteFolder {
 public:
  // Opens (creating it when missing) the site folder. nullopt with `error` set on failure.
  static std::optional<SiteFolder> Open(const std::filesystem::path& root, std::string& error);

  // The folder of `relative_file` ("a/b/c.xml" → a/b), created as needed, each component
  // opened without following a link. Invalid descriptor with errno set on failure.
  Descriptor OpenParent(const std::string& relative_file) const;
  // The existing file `name` in `folder`, opened for reading without following a link.
  static Descriptor OpenExisting(int folder, const std::string& name);
  [[nodiscard]] static std::optional<PendingFile> CreatePending(int folder);
  // Makes `name` in `folder` a second name of the file `from_name` in `from_folder` (a hard
  // link made under a temporary name and renamed into place). False with errno set.
  [[nodiscard]] static bool LinkInto(int from_folder,
                                     const std::string& from_name,
                                     int folder,
                                     const std::string& name);
  // True when both names are one file already.
  static bool SameFile(int folder_a, const std::string& a, int folder_b, const std::string& b);

 private:
  explicit SiteFolder(Descriptor root) : root_(std::move(root)) {}
  Descriptor root_;
};

// Writes all of `bytes` to `fd`; false with errno set on failure.
[[nodiscard]] bool WriteAll(int fd, const void* bytes, std::size_t size);
// The last part of a '/'-separated path.
std::string BaseName(const std::string& relative_file);

}  // namespace glint::publish
