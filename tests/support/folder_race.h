// Racing a service's file work in a folder tree that the user owns. The user can swap any folder
// of the tree for a link at any instant (on Windows a junction swap is one atomic rename); here a
// host thread exchanges the folder with a link to a sentinel folder outside the machine as fast
// as it can, for a bounded time, while the service works. The sentinel folder holds bait files
// shaped like what the service reads, writes and deletes: at the end nothing in it may have been
// created, changed or deleted, and its mark may not appear in anything the service sends.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

namespace glint::testing {

// Carried by every bait file, so that bait read by the service shows in what it uploads.
inline constexpr char kSentinelMark[] = "SENTINEL-CONTENT";

// Every entry below `folder`: a file with its bytes and last-write time, a folder as a name ending
// in "/", a link as "-> target". Links are never followed.
std::map<std::string, std::string> SnapshotFolder(const std::filesystem::path& folder);

// Bait shaped like the feedback tree: a plain file, an unsent daily summary, a day folder with an
// intermediate file (`session`: bytes of a real session) and a port file. Swapped in for any
// folder of the tree, it offers the service something to read, rename or delete there. Every
// file is dated long ago, so that retention would take it if it looked through a link.
std::map<std::string, std::string> FeedbackBait(const std::string& session);

// A folder beside `beside` (outside the machine) holding `files`, snapshotted when made.
class SentinelFolder {
 public:
  SentinelFolder(const std::filesystem::path& beside,
                 const std::map<std::string, std::string>& files);
  ~SentinelFolder();
  SentinelFolder(const SentinelFolder&) = delete;
  SentinelFolder& operator=(const SentinelFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Adds a failure naming every difference since it was made; true when there is none.
  bool ExpectUnchanged() const;

 private:
  std::filesystem::path path_;
  std::map<std::string, std::string> before_;
};

// Exchanges `folder` with a link to `target` again and again until destroyed, then leaves the
// folder where it was. The link waits beside the folder as "<folder>.swap".
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, const std::filesystem::path& target);
  ~FolderSwapper();
  FolderSwapper(const FolderSwapper&) = delete;
  FolderSwapper& operator=(const FolderSwapper&) = delete;

  // Exchanges made so far (each puts the link in, or the folder back).
  long swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path folder_;
  std::filesystem::path link_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// Writes a file as the user would, never through a link on the way (a folder swapped away at this
// instant simply gets nothing). False when it was not written.
bool WriteWithoutFollowing(const std::filesystem::path& file, const std::string& bytes);
// Makes a folder the same way; true when it exists as a folder afterwards.
bool MakeFolderWithoutFollowing(const std::filesystem::path& folder);

// Runs `operation` again and again for `duration`, and at least `least_runs` times however slow
// the machine is (a sanitizer build), while `folder` is swapped for a link to `target` (the
// folder is made first when missing). Returns how many times it ran.
int RaceWhileSwapped(const std::filesystem::path& folder,
                     const std::filesystem::path& target,
                     std::chrono::milliseconds duration,
                     const std::function<void()>& operation,
                     int least_runs = 1);

}  // namespace glint::testing
