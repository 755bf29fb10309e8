/*
 * Finds the machine folder and gives the process a cached view of its machine.ini, along with a
 * lock between processes and whole-file reads and writes. The value readers go through Profile,
 * which stats the file on each call and parses it again only when the stamp or the machine has
 * changed. UpdateProfile bypasses that cache: it reads, edits and replaces the file under the
 * "profile" lock, and the later date of the new file makes the cache load it.
 */
#include "platform/machine/machine.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

namespace glint::machine {
namespace {

// `mutex` guards `root` and `set`; `generation` is atomic so that it can be read without the
// mutex. It starts at 1 and the cache's copy at 0, so the first refresh loads.
struct RootState {
  std::mutex mutex;
  std::filesystem::path root;
  bool set = false;
  std::atomic<std::uint64_t> generation{1};
};

RootState& GetRootState() {
  // Never deleted, so code that runs during static destruction can still use it.
  static RootState* state = new RootState();
  return *state;
}

std::filesystem::path DefaultRoot() {
  const char* env = std::getenv(kMachineEnvironmentVariable);
  // An empty variable counts as unset. A relative path is fixed against the current directory at
  // the first Root() call, which keeps the result, so a later chdir does not move the machine.
  if (env != nullptr && *env != '\0')
    return std::filesystem::absolute(env);
  const char* home = std::getenv("HOME");
  return std::filesystem::path(home != nullptr ? home : "/tmp") / ".glint" / "machine";
}

struct ProfileCache {
  std::mutex mutex;
  std::uint64_t generation = 0;
  ino_t inode = 0;
  std::int64_t mtime_ns = -1;
  off_t size = -1;
  IniDocument document;
  std::uint64_t revision = 0;  // counts the loads, so that readers of one value can cache it
};

ProfileCache& GetProfileCache() {
  static ProfileCache* cache = new ProfileCache();
  return *cache;
}

}  // namespace

std::filesystem::path Root() {
  RootState& state = GetRootState();
  std::lock_guard lock(state.mutex);
  if (!state.set) {
    state.root = DefaultRoot();
    state.set = true;
  }
  return state.root;
}

void UseMachine(const std::filesystem::path& root) {
  RootState& state = GetRootState();
  std::lock_guard lock(state.mutex);
  state.root = std::filesystem::absolute(root);
  state.set = true;
  // Raised while the mutex is held and after the new root is stored, so a caller that sees the new
  // number also gets the new folder from Root().
  state.generation.fetch_add(1);
}

std::uint64_t Generation() {
  return GetRootState().generation.load();
}

MachineLock::MachineLock(std::string_view name) {
  std::filesystem::path dir = Root() / "locks";
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  std::string file = (dir / (std::string(name) + ".lock")).string();
  // O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor, which would hold
  // the lock after this object has closed its own.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ >= 0) {
    // The lock belongs to the open file and each MachineLock opens its own, so threads of one
    // process exclude each other too. A thread that takes the same name twice waits for itself
    // forever.
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
}

MachineLock::~MachineLock() {
  if (fd_ >= 0)
    ::close(fd_);  // closing drops the flock
}

bool ReadHostFile(const std::filesystem::path& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream buffer;
  // For an empty file this sets the fail bit of `buffer`, not of `in`, so the read still succeeds
  // with empty content.
  buffer << in.rdbuf();
  content = buffer.str();
  return !in.bad();
}

namespace {

bool WriteAll(int fd, std::string_view content) {
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop goes on from where it stopped; EINTR
    // means nothing was written and the call is repeated.
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    left -= static_cast<std::size_t>(written);
  }
  return true;
}

std::int64_t Nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

// Dates the open file a microsecond after `path`'s modification time when the clock has not moved
// past it; a microsecond, not a nanosecond, so that a file system that keeps microseconds still
// tells the two apart.
bool DateAfter(int fd, const std::filesystem::path& path) {
  struct stat old {};
  if (::stat(path.c_str(), &old) != 0)
    return true;  // nothing is replaced: a reader that looked found no file, so any file differs
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // With the old file at 5,000,000 ns and the clock at the same value, the stamp is 5,001,000;
  // with the clock at 9,000,000 it is 9,000,000.
  std::int64_t stamp = std::max(Nanoseconds(now), Nanoseconds(old.st_mtim) + 1000);
  timespec times[2] = {{0, UTIME_OMIT}, {stamp / 1000000000, stamp % 1000000000}};
  return ::futimens(fd, times) == 0;
}

bool WriteAndRename(const std::filesystem::path& path, std::string_view content, bool date_after) {
  // The temporary file sits in the same folder because rename cannot cross file systems. The
  // process id keeps processes apart; threads writing the same path need a lock around the call.
  std::filesystem::path temp = path;
  temp += ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // The date is set after the last write, which would change it again, and before the rename,
  // while `path` still names the old file.
  bool ok = WriteAll(fd, content) && (!date_after || DateAfter(fd, path));
  // Synced before the rename, so that after a crash the name does not lead to content that never
  // reached the disk.
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
    return true;
  ::unlink(temp.c_str());
  return false;
}

}  // namespace

bool WriteHostFileAtomically(const std::filesystem::path& path, std::string_view content) {
  return WriteAndRename(path, content, false);
}

bool ReplaceHostFileDatedAfterOld(const std::filesystem::path& path, std::string_view content) {
  return WriteAndRename(path, content, true);
}

namespace {

// Re-reads machine.ini into the cache when it changed on disk; the caller holds the cache lock.
void RefreshProfile(ProfileCache& cache, const std::filesystem::path& file) {
  struct stat info {};
  bool exists = ::stat(file.c_str(), &info) == 0;
  // A missing file is stamped -2, distinct from the initial -1, so its absence is cached as an
  // empty document too.
  std::int64_t mtime_ns =
      exists ? static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec
             : -2;
  if (cache.generation == Generation() && cache.inode == (exists ? info.st_ino : 0) &&
      cache.mtime_ns == mtime_ns && cache.size == (exists ? info.st_size : -2)) {
    return;
  }
  std::string text;
  cache.document = (exists && ReadHostFile(file, text)) ? IniDocument::Parse(text) : IniDocument();
  cache.generation = Generation();
  // The stamp comes from the stat made before the read. If the file is replaced in between, the
  // next call sees a different stamp and loads again; a stamp taken afterwards could mark old text
  // as current.
  cache.inode = exists ? info.st_ino : 0;
  cache.mtime_ns = mtime_ns;
  cache.size = exists ? info.st_size : -2;
  ++cache.revision;
}

}  // namespace

IniDocument Profile() {
  ProfileCache& cache = GetProfileCache();
  std::filesystem::path file = Root() / kProfileFileName;
  std::lock_guard lock(cache.mutex);
  RefreshProfile(cache, file);
  // Returns a copy, so the caller can use it after the lock is gone.
  return cache.document;
}

std::uint64_t ProfileRevision() {
  ProfileCache& cache = GetProfileCache();
  std::filesystem::path file = Root() / kProfileFileName;
  std::lock_guard lock(cache.mutex);
  RefreshProfile(cache, file);
  return cache.revision;
}

std::string ProfileString(std::string_view section,
                          std::string_view key,
                          std::string_view fallback) {
  auto value = Profile().Get(section, key);
  return value ? *value : std::string(fallback);
}

long long ProfileInt(std::string_view section, std::string_view key, long long fallback) {
  auto value = Profile().Get(section, key);
  if (!value || value->empty())
    return fallback;
  char* end = nullptr;
  // Base 0 accepts "0x10" as 16 and "010" as 8. Text after the number, as in "5 ms", gives the
  // fallback.
  long long parsed = std::strtoll(value->c_str(), &end, 0);
  return (end != nullptr && *end == '\0') ? parsed : fallback;
}

double ProfileDouble(std::string_view section, std::string_view key, double fallback) {
  auto value = Profile().Get(section, key);
  if (!value || value->empty())
    return fallback;
  char* end = nullptr;
  double parsed = std::strtod(value->c_str(), &end);
  return (end != nullptr && *end == '\0') ? parsed : fallback;
}

bool ProfileBool(std::string_view section, std::string_view key, bool fallback) {
  auto value = Profile().Get(section, key);
  if (!value)
    return fallback;
  // The fallback is for a missing key only: a key that is present with another text, "TRUE" or
  // nothing included, is false.
  return *value == "1" || *value == "true" || *value == "yes";
}

bool UpdateProfile(const std::vector<ProfileSetting>& settings) {
  MachineLock lock("profile");
  std::filesystem::path file = Root() / kProfileFileName;
  std::string text;
  // Read from disk under the lock, not from the cache, so that settings another process has just
  // written are kept. A file that cannot be read starts as an empty document.
  IniDocument doc = ReadHostFile(file, text) ? IniDocument::Parse(text) : IniDocument();
  for (const auto& setting : settings) {
    if (setting.value)
      doc.Set(setting.section, setting.key, *setting.value);
    else
      doc.Remove(setting.section, setting.key);
  }
  return ReplaceHostFileDatedAfterOld(file, doc.Serialize());
}

}  // namespace glint::machine
