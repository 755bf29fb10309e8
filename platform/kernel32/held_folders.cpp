#include "platform/kernel32/held_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/text.h"
#include "platform/win/errors.h"

namespace glint::platform {
namespace {

struct HeldFolder {
  const void* owner;
  std::vector<std::u16string> parts;
  bool redirected;
  int fd;
};

struct HeldTable {
  std::mutex mutex;
  std::vector<HeldFolder> folders;
};

HeldTable& Table() {
  static auto* table = new HeldTable();  // used until the process ends
  return *table;
}

// Descriptors that a resolved path names ("/proc/self/fd/N/name"). The caller uses the path
// right after the resolution, so each thread keeps its last few and closes older ones; a
// descriptor of its own (not the holder's) stays valid even if the holder closes meanwhile. A
// file handle opened by such a path keeps a descriptor of its own for its folder
// (FileObject::RememberEntry), never this one.
int KeepForThisThread(int fd) {
  thread_local std::array<int, 16> kept = [] {
    std::array<int, 16> empty;
    empty.fill(-1);
    return empty;
  }();
  thread_local std::size_t next = 0;
  if (kept[next] >= 0)
    ::close(kept[next]);
  kept[next] = fd;
  next = (next + 1) % kept.size();
  return fd;
}

std::filesystem::path DescriptorPath(int fd) {
  return std::filesystem::path("/proc/self/fd") / std::to_string(fd);
}

bool IsPrefix(const std::vector<std::u16string>& prefix, const std::vector<std::u16string>& parts) {
  if (prefix.size() > parts.size())
    return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (!EqualsIgnoreCase(prefix[i], parts[i]))
      return false;
  }
  return true;
}

// A descriptor of the deepest held folder on `parts`, and how many parts it covers.
std::pair<int, std::size_t> DeepestHeld(const std::vector<std::u16string>& parts, bool redirected) {
  HeldTable& table = Table();
  std::lock_guard lock(table.mutex);
  const HeldFolder* best = nullptr;
  for (const HeldFolder& folder : table.folders) {
    if (folder.redirected == redirected && IsPrefix(folder.parts, parts) &&
        (best == nullptr || folder.parts.size() > best->parts.size()))
      best = &folder;
  }
  if (best == nullptr)
    return {-1, 0};
  // A descriptor of its own (a new open, not a duplicate): a duplicate would share the holder's
  // open file description and with it the share-mode locks, which would then outlive the
  // holder's handle for as long as this thread keeps the duplicate.
  return {::openat(best->fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC), best->parts.size()};
}

}  // namespace

void HoldFolder(const void* owner, std::u16string_view full_path, bool redirected, int fd) {
  HeldTable& table = Table();
  std::lock_guard lock(table.mutex);
  table.folders.push_back({owner, machine::SplitWindowsPath(full_path), redirected, fd});
}

void ReleaseFolder(const void* owner) {
  HeldTable& table = Table();
  std::lock_guard lock(table.mutex);
  std::erase_if(table.folders, [owner](const HeldFolder& folder) { return folder.owner == owner; });
}

HeldResolution ResolveBelowHeldFolder(std::u16string_view full_path, bool redirected) {
  HeldResolution result;
  std::vector<std::u16string> parts = machine::SplitWindowsPath(full_path);
  auto [fd, covered] = DeepestHeld(parts, redirected);
  if (covered == 0)
    return result;
  result.applies = true;
  if (fd < 0) {
    result.error = ERROR_TOO_MANY_OPEN_FILES;
    return result;
  }
  KeepForThisThread(fd);
  for (std::size_t i = covered; i < parts.size(); ++i) {
    if (!machine::IsValidComponent(parts[i])) {
      result.error = ERROR_INVALID_NAME;
      return result;
    }
  }
  // Folders on the rest of the way are entered one by one, never through a link.
  for (std::size_t i = covered; i + 1 < parts.size(); ++i) {
    std::string name = machine::ResolveComponent(DescriptorPath(fd), ToUtf8(parts[i]));
    int next = ::openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    if (next < 0) {
      result.error = ERROR_PATH_NOT_FOUND;
      return result;
    }
    fd = KeepForThisThread(next);
  }
  if (covered == parts.size()) {
    // The folder itself; "." keeps the magic link from being looked at as a link.
    result.host = DescriptorPath(fd) / ".";
    return result;
  }
  std::filesystem::path folder = DescriptorPath(fd);
  result.host = folder / machine::ResolveComponent(folder, ToUtf8(parts.back()));
  return result;
}

}  // namespace glint::platform
