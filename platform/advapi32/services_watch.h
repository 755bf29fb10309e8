// Waking the control dispatcher when its service's runtime record changes, instead of reading
// the record on a timer: a running service that receives no control then costs nothing.
#pragma once

#include <chrono>
#include <filesystem>

namespace glint::platform::services {

class RuntimeWatch {
 public:
  // Watches `folder` (the machine's service state folder) for files written or replaced in it.
  explicit RuntimeWatch(const std::filesystem::path& folder);
  ~RuntimeWatch();
  RuntimeWatch(const RuntimeWatch&) = delete;
  RuntimeWatch& operator=(const RuntimeWatch&) = delete;

  // Returns when a file of the folder changed, when Wake() was called, or after `longest`.
  // Without a working host watch it returns after `fallback`, so the caller's loop still polls.
  void Wait(std::chrono::milliseconds longest, std::chrono::milliseconds fallback);
  // Ends a Wait() of another thread at once (and the next one, if none is waiting).
  void Wake();

 private:
  int watch_fd_ = -1;
  int wake_fd_ = -1;
};

}  // namespace glint::platform::services
