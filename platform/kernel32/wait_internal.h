// The one lock and condition variable behind every emulated wait: state changes (an event set, a
// thread ending) notify it, and waiters re-check their object.
#pragma once

#include <condition_variable>
#include <mutex>

namespace glint::platform {

struct WaitState {
  std::mutex mutex;
  std::condition_variable changed;
};

WaitState& GetWaitState();

}  // namespace glint::platform
