/*
 * Races file work against a folder that keeps turning into a link and back, and detects any effect
 * on the link's target. SentinelFolder writes bait, snapshots it in its constructor and compares a
 * second snapshot in ExpectUnchanged. RaceWhileSwapped runs the operation on the calling thread
 * while a FolderSwapper exchanges the two names on its own thread; the two share only the names on
 * disk, a stop flag and a counter. The writing helpers refuse links anywhere in a path, so a
 * test's own writes cannot land in the target.
 */
#include "tests/support/folder_race.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <fstream>
#include <sstream>

namespace glint::testing {
namespace {

namespace fs = std::filesystem;

std::string FileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// 2020-01-01, long before any date the tests give their machines.
fs::file_time_type LongAgo() {
  using namespace std::chrono;
  auto since_epoch = sys_days{year{2020} / January / 1}.time_since_epoch();
  // The file clock may count from another epoch than the system clock, so the date is converted,
  // not copied tick for tick.
  return fs::file_time_type::clock::from_sys(sys_time<nanoseconds>(since_epoch));
}

int OpenWithoutFollowing(const fs::path& path, std::uint64_t flags) {
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  // openat2 fails with EINVAL when a mode is given without O_CREAT, so it stays 0 for plain opens.
  how.mode = (flags & O_CREAT) ? 0644 : 0;
  // Refuses a link in any component of the path, where O_NOFOLLOW would look at the last one
  // alone.
  how.resolve = RESOLVE_NO_SYMLINKS;
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
}

}  // namespace

bool WriteWithoutFollowing(const fs::path& file, const std::string& bytes) {
  int fd = OpenWithoutFollowing(file, O_WRONLY | O_CREAT | O_TRUNC);
  if (fd < 0)
    return false;
  // A short write counts as a failure, though the part that was written stays in the file.
  bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return written;
}

bool MakeFolderWithoutFollowing(const fs::path& folder) {
  // The handle pins the parent itself: if its name is exchanged after this open, mkdirat still
  // works in the folder that was opened.
  int parent = OpenWithoutFollowing(folder.parent_path(), O_PATH | O_DIRECTORY);
  if (parent < 0)
    return false;
  int made = ::mkdirat(parent, folder.filename().c_str(), 0755);
  // errno is read before close, which may overwrite it.
  bool exists = made == 0 || errno == EEXIST;
  ::close(parent);
  return exists;
}

std::map<std::string, std::string> SnapshotFolder(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    std::string relative = fs::relative(it->path(), folder).string();
    // Asks about the entry itself; a plain status call would describe what a link points to.
    fs::file_status status = it->symlink_status();
    if (fs::is_symlink(status)) {
      entries[relative] = "-> " + fs::read_symlink(it->path()).string();
    } else if (fs::is_directory(status)) {
      // The slash keeps a file and a folder of the same name apart: replacing one with the other
      // shows as a deletion and a creation.
      entries[relative + "/"] = "";
    } else {
      // With the time in the value, rewriting a file with the same bytes still counts as a change.
      auto written = fs::last_write_time(it->path()).time_since_epoch().count();
      entries[relative] = FileBytes(it->path()) + " @" + std::to_string(written);
    }
  }
  // A listing that broke off leaves an entry of its own, so it does not pass for a complete one.
  if (error)
    entries["(unreadable)"] = error.message();
  return entries;
}

std::map<std::string, std::string> FeedbackBait(const std::string& session) {
  return {
      {"victim.txt", kSentinelMark},
      {"FeedbackData2024-01-01-1.txt",
       std::string("#\nUserAgent=") + kSentinelMark + "\nGLMVersions=GLM10|7\n"},
      {"01-01-2024/intermediate", session},
      {".feedback.cfg", kSentinelMark},
  };
}

SentinelFolder::SentinelFolder(const fs::path& beside,
                               const std::map<std::string, std::string>& files)
    : path_(beside.string() + "-sentinel") {
  fs::remove_all(path_);
  for (const auto& [relative, bytes] : files) {
    fs::path file = path_ / relative;
    fs::create_directories(file.parent_path());
    // The temporary stream closes at the end of this statement; the date must be set after that,
    // or the write would renew it.
    std::ofstream(file, std::ios::binary) << bytes;
    fs::last_write_time(file, LongAgo());
  }
  before_ = SnapshotFolder(path_);
}

// Cleans up without checking, so ExpectUnchanged has to be called while the object lives.
SentinelFolder::~SentinelFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

bool SentinelFolder::ExpectUnchanged() const {
  std::map<std::string, std::string> now = SnapshotFolder(path_);
  bool unchanged = true;
  for (const auto& [name, was] : before_) {
    auto it = now.find(name);
    if (it == now.end()) {
      ADD_FAILURE() << "outside the tree, deleted: " << name;
      unchanged = false;
    } else if (it->second != was) {
      ADD_FAILURE() << "outside the tree, changed: " << name;
      unchanged = false;
    }
  }
  // The first pass finds what is gone or different, this one what is new. A renamed file shows in
  // both, as one deletion and one creation.
  for (const auto& [name, is] : now) {
    if (!before_.count(name)) {
      ADD_FAILURE() << "outside the tree, created: " << name;
      unchanged = false;
    }
  }
  return unchanged;
}

FolderSwapper::FolderSwapper(fs::path folder, const fs::path& target)
    : folder_(std::move(folder)), link_(folder_.string() + ".swap") {
  // The link must exist before the thread starts, because RENAME_EXCHANGE needs both names.
  fs::create_directory_symlink(target, link_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      // Fails while the service has one of the names removed; such a try is not counted and the
      // loop goes on.
      if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0)
        swaps_.fetch_add(1);
      std::this_thread::yield();
    }
  });
}

FolderSwapper::~FolderSwapper() {
  stop_.store(true);
  thread_.join();
  // The count is final only after the join. An odd count, say 3, means the link sits at the
  // folder's name and one more exchange puts the folder back.
  if (swaps_.load() % 2 != 0)
    ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
  // The service may have removed the link as a link and made the folder anew, so the spare name
  // can hold a real folder by now; removing it never follows a link.
  std::error_code ignored;
  fs::remove_all(link_, ignored);
}

int RaceWhileSwapped(const fs::path& folder,
                     const fs::path& target,
                     std::chrono::milliseconds duration,
                     const std::function<void()>& operation,
                     int least_runs) {
  fs::create_directories(folder);
  FolderSwapper swapper(folder, target);
  int runs = 0;
  auto end = std::chrono::steady_clock::now() + duration;
  // Both limits must be met: with a duration of 0 and least_runs 5 the operation runs 5 times. The
  // swapper is destroyed on return, so swapping has ended when the caller gets the count.
  while (runs < least_runs || std::chrono::steady_clock::now() < end) {
    operation();
    ++runs;
  }
  return runs;
}

}  // namespace glint::testing
