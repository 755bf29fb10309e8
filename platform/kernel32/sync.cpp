/*
 * Provides events, threads, waits and critical sections on top of the C++ thread library. Waitable
 * objects share one mutex and one condition variable from GetWaitState. SignalEvent and a
 * finishing thread change their object under that mutex and wake all waiters, and WaitEmulated
 * then tests its condition again under the same lock. A state change made outside the lock could
 * be missed by a waiter about to sleep. Critical sections stand apart and use a recursive mutex
 * each.
 */
#include "platform/kernel32/sync.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/kernel32/clock_watch.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/wait_internal.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"

namespace glint::platform {

// Not freed, because detached threads may still signal or wait while static objects are being
// destroyed.
WaitState& GetWaitState() {
  static WaitState* state = new WaitState();
  return *state;
}

// The condition runs with the wait lock held, so it must not take that lock itself. It is tested
// before the deadline, so a wait of 0 polls once and a signal that arrives just as time runs out
// still counts.
bool WaitEmulated(DWORD milliseconds, const std::function<bool()>& ready, bool changes_elsewhere) {
  using namespace std::chrono;
  WaitState& state = GetWaitState();
  const bool forever = milliseconds == INFINITE;
  // The clock can be scaled or moved by another process at any time: a timed wait sleeps until
  // its deadline as the clock stands, and is woken to compute it again when the clock's profile
  // changes. Without a watch on it, the wait re-reads the clock in short real slices.
  // A wait of no time never sleeps: it needs no watch.
  const bool clock_watched = forever || milliseconds == 0 || WatchClockChanges();
  // Widened before multiplying because nanoseconds overflow 32 bits quickly: two hours are
  // 7,200,000 ms, or 7.2e12 ns.
  const std::int64_t deadline =
      forever ? 0 : machine::EmulatedNowNs() + static_cast<std::int64_t>(milliseconds) * 1000000;
  // What another process changes wakes nobody here: such objects are re-checked in slices.
  const bool sliced = changes_elsewhere || !clock_watched;
  constexpr nanoseconds kSlice = std::chrono::milliseconds(50);
  std::unique_lock lock(state.mutex);
  while (true) {
    if (ready())
      return true;
    if (forever) {
      if (sliced)
        state.changed.wait_for(lock, kSlice);
      else
        state.changed.wait(lock);
      continue;
    }
    std::int64_t left = deadline - machine::EmulatedNowNs();
    if (left <= 0)
      return false;
    // A short emulated rest can shrink to zero real nanoseconds on a fast clock; the minimum of 1
    // keeps the span positive. An early wake-up does no harm, since the loop works out the
    // remaining time again.
    nanoseconds span(std::max<std::int64_t>(machine::RealSpanNs(left), 1));
    state.changed.wait_for(lock, sliced ? std::min(span, kSlice) : span);
  }
}

namespace {

class EventObject : public KernelObject {
 public:
  EventObject(bool manual_reset, bool signaled)
      : manual_reset_(manual_reset), signaled_(signaled) {}
  bool IsWaitable() const override { return true; }
  bool IsSignaled() override { return signaled_; }
  // An auto-reset event is used up by the wait it releases. SetEvent wakes every waiter, but the
  // first to get the lock clears the signal and the others go back to sleep. A manual-reset event
  // stays set and lets them all through.
  void OnWaitSatisfied() override {
    if (!manual_reset_)
      signaled_ = false;
  }
  void Set(bool signaled) { signaled_ = signaled; }

 private:
  bool manual_reset_;
  bool signaled_;  // guarded by the wait lock
};

class ThreadObject : public KernelObject {
 public:
  bool IsWaitable() const override { return true; }
  bool IsSignaled() override { return finished; }
  bool finished = false;  // guarded by the wait lock
  DWORD exit_code = STILL_ACTIVE;
};

std::atomic<DWORD> g_next_thread_id{1000};
// Zero means no id yet. Threads from CreateThread receive theirs before their start routine runs;
// others, such as the main thread, draw one on first request. Ids run 1000, 1004, 1008 and so on.
thread_local DWORD t_thread_id = 0;

}  // namespace

DWORD NextThreadId() {
  return g_next_thread_id.fetch_add(4);
}
void SetCurrentThreadId(DWORD id) {
  t_thread_id = id;
}
DWORD CurrentThreadId() {
  if (t_thread_id == 0)
    t_thread_id = NextThreadId();
  return t_thread_id;
}

}  // namespace glint::platform

using glint::platform::EventObject;
using glint::platform::GetWaitState;
using glint::platform::ThreadObject;

HANDLE CreateEventW(SECURITY_ATTRIBUTES*, BOOL manual_reset, BOOL initial_state, LPCWSTR name) {
  if (auto error = glint::machine::CheckFault("CreateEventW", std::string_view())) {
    SetLastError(*error);
    return nullptr;
  }
  if (name != nullptr) {
    SetLastError(ERROR_NOT_SUPPORTED);  // named events are not needed by the programs
    return nullptr;
  }
  return glint::platform::AllocateHandle(
      std::make_shared<EventObject>(manual_reset != 0, initial_state != 0));
}

// The type-checked lookup makes a thread handle fail here with ERROR_INVALID_HANDLE. A reset wakes
// waiters as well, which merely test their condition again.
static BOOL SignalEvent(HANDLE event, bool signaled) {
  auto object = glint::platform::LookupHandleAs<EventObject>(event);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& state = GetWaitState();
  std::lock_guard lock(state.mutex);
  object->Set(signaled);
  state.changed.notify_all();
  return TRUE;
}

BOOL SetEvent(HANDLE event) {
  return SignalEvent(event, true);
}

BOOL ResetEvent(HANDLE event) {
  return SignalEvent(event, false);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  auto object = glint::platform::LookupHandle(handle);
  if (!object || !object->IsWaitable()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  bool abandoned = false;
  bool signaled = glint::platform::WaitEmulated(
      milliseconds,
      [&] {
        // Test and take happen under one hold of the wait lock, so two waiters cannot both take
        // the same auto-reset signal. The abandoned flag is written only by the check that
        // succeeds.
        if (!object->IsSignaled())
          return false;
        object->OnWaitSatisfied();
        abandoned = object->TakeAbandoned();
        return true;
      },
      object->ChangesElsewhere());
  if (!signaled)
    return WAIT_TIMEOUT;
  return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

HANDLE CreateThread(SECURITY_ATTRIBUTES*,
                    SIZE_T,
                    LPTHREAD_START_ROUTINE start,
                    LPVOID parameter,
                    DWORD,
                    DWORD* thread_id) {
  if (auto error = glint::machine::CheckFault("CreateThread", std::string_view())) {
    SetLastError(*error);
    return nullptr;
  }
  auto object = std::make_shared<ThreadObject>();
  DWORD id = glint::platform::NextThreadId();
  if (thread_id != nullptr)
    *thread_id = id;
  // The lambda holds its own reference to the object, so the thread can record its result even
  // after its handle is closed. The id is stored for the caller before the thread starts, so the
  // start routine can already rely on it.
  std::thread([object, start, parameter, id] {
    glint::platform::SetCurrentThreadId(id);
    DWORD code = start(parameter);
    auto& state = GetWaitState();
    std::lock_guard lock(state.mutex);
    // Code and flag change under one lock, so whoever sees the thread finished also reads its
    // final exit code. Until then GetExitCodeThread gives STILL_ACTIVE.
    object->exit_code = code;
    object->finished = true;
    state.changed.notify_all();
  }).detach();
  return glint::platform::AllocateHandle(object);
}

DWORD GetCurrentThreadId() {
  return glint::platform::CurrentThreadId();
}

DWORD GetCurrentProcessId() {
  return static_cast<DWORD>(::getpid());
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code) {
  auto object = glint::platform::LookupHandleAs<ThreadObject>(thread);
  if (!object || exit_code == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& state = GetWaitState();
  std::lock_guard lock(state.mutex);
  *exit_code = object->exit_code;
  return TRUE;
}

// The recursive mutex lets the owning thread enter again, as Windows does; each entry needs its
// own leave on the same thread. Initialize once before first use, since a second call would
// replace the mutex.
void InitializeCriticalSection(CRITICAL_SECTION* section) {
  section->impl = new std::recursive_mutex();
}

void EnterCriticalSection(CRITICAL_SECTION* section) {
  static_cast<std::recursive_mutex*>(section->impl)->lock();
}

void LeaveCriticalSection(CRITICAL_SECTION* section) {
  static_cast<std::recursive_mutex*>(section->impl)->unlock();
}

// No thread may hold the section or be waiting for it. Afterwards it must be initialized again
// before any use.
void DeleteCriticalSection(CRITICAL_SECTION* section) {
  delete static_cast<std::recursive_mutex*>(section->impl);
  section->impl = nullptr;
}
