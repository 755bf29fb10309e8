/*
 * Blocks a thread in poll() on two descriptors, an inotify watch on one folder and an eventfd that
 * another thread can write, so that a file change or Wake() ends the wait. Whatever became
 * readable is then read until empty, because poll() would otherwise return at once on the next
 * call. When either descriptor could not be made, the wait becomes a plain sleep.
 */
#include "platform/advapi32/services_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace glint::platform::services {
namespace {

// Ends only because the descriptors are non-blocking: once empty, read() fails instead of waiting.
void Drain(int fd) {
  char buffer[4096];
  while (::read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

}  // namespace

RuntimeWatch::RuntimeWatch(const std::filesystem::path& folder) {
  watch_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Records are replaced by a rename (written atomically), some files are written in place.
  if (watch_fd_ >= 0 && ::inotify_add_watch(watch_fd_, folder.c_str(),
                                            IN_MOVED_TO | IN_CLOSE_WRITE | IN_CREATE) < 0) {
    ::close(watch_fd_);
    // Marks the watch as absent, so that Wait() sleeps instead and the destructor does not close
    // the descriptor again.
    watch_fd_ = -1;
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

RuntimeWatch::~RuntimeWatch() {
  if (watch_fd_ >= 0)
    ::close(watch_fd_);
  if (wake_fd_ >= 0)
    ::close(wake_fd_);
}

void RuntimeWatch::Wait(std::chrono::milliseconds longest, std::chrono::milliseconds fallback) {
  if (watch_fd_ < 0 || wake_fd_ < 0) {
    std::this_thread::sleep_for(fallback);
    return;
  }
  pollfd fds[2] = {{watch_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (::poll(fds, 2, static_cast<int>(longest.count())) > 0) {
    if (fds[0].revents != 0)
      Drain(watch_fd_);
    if (fds[1].revents != 0)
      Drain(wake_fd_);
  }
}

void RuntimeWatch::Wake() {
  if (wake_fd_ >= 0) {
    std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof(one));
  }
}

}  // namespace glint::platform::services
