#include "platform/kernel32/clock_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/kernel32/wait_internal.h"
#include "platform/machine/machine.h"

namespace glint::platform {
namespace {

// The profile is replaced by a rename or written in place; both are seen on its folder. Events
// of other entries of the folder are ignored.
constexpr std::uint32_t kProfileEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE;

struct ClockWatch {
  std::mutex mutex;
  pid_t owner = 0;  // the process whose thread reads `fd` (a forked child starts its own)
  int fd = -1;
  int watch = -1;
  std::filesystem::path folder;
};

ClockWatch& TheWatch() {
  static auto* watch = new ClockWatch();
  return *watch;
}

bool NamesProfile(const inotify_event& event) {
  // An event without a name concerns the folder itself (removed, moved, or events lost).
  return event.len == 0 || std::strcmp(event.name, machine::kProfileFileName) == 0;
}

void WakeWaiters() {
  WaitState& state = GetWaitState();
  std::lock_guard lock(state.mutex);
  state.changed.notify_all();
}

// The folder's watch is gone (the folder was removed): the next wait watches it again.
void ForgetWatch(ClockWatch& watch, int descriptor) {
  std::lock_guard lock(watch.mutex);
  if (watch.watch == descriptor)
    watch.watch = -1;
}

// Reads events for the life of the process; blocked in read() while nothing changes.
void ReadEvents(ClockWatch* watch, int fd) {
  alignas(inotify_event) char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return;
    bool profile = false;
    for (char* at = buffer; at < buffer + got;) {
      auto* event = reinterpret_cast<inotify_event*>(at);
      profile = profile || NamesProfile(*event);
      if ((event->mask & IN_IGNORED) != 0)
        ForgetWatch(*watch, event->wd);
      at += sizeof(inotify_event) + event->len;
    }
    if (profile)
      WakeWaiters();
  }
}

bool StartReader(ClockWatch& watch) {
  watch.fd = ::inotify_init1(IN_CLOEXEC);
  if (watch.fd < 0)
    return false;
  watch.owner = ::getpid();
  watch.watch = -1;
  watch.folder.clear();
  std::thread(ReadEvents, &watch, watch.fd).detach();
  return true;
}

}  // namespace

bool WatchClockChanges() {
  ClockWatch& watch = TheWatch();
  std::lock_guard lock(watch.mutex);
  if (watch.owner != ::getpid() && !StartReader(watch))
    return false;
  std::filesystem::path folder = machine::Root();
  if (folder == watch.folder && watch.watch >= 0)
    return true;
  if (watch.watch >= 0)
    (void)::inotify_rm_watch(watch.fd, watch.watch);
  watch.folder = folder;
  watch.watch = ::inotify_add_watch(watch.fd, folder.c_str(), kProfileEvents | IN_ONLYDIR);
  return watch.watch >= 0;
}

}  // namespace glint::platform
