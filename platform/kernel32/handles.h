// The process's kernel handle table. Every handle-based object of the emulation (files, find
// handles, events, mutexes, threads, processes, tokens, snapshots) is a KernelObject behind a
// HANDLE.
#pragma once

#include <chrono>
#include <memory>

#include "platform/win/types.h"

namespace glint::platform {

class KernelObject {
 public:
  virtual ~KernelObject() = default;
  // Waitable objects override this; WaitForSingleObject polls it under the wait lock.
  virtual bool IsWaitable() const { return false; }
  virtual bool IsSignaled() { return false; }
  // Whether the object can become signaled without anyone in this process notifying the wait
  // state (another process ends, or releases a mutex of the machine): waits on such objects
  // re-check it in short slices; every other wait sleeps until it is notified or times out.
  virtual bool ChangesElsewhere() const { return false; }
  // Called when a wait on this object is satisfied (auto-reset events reset here).
  virtual void OnWaitSatisfied() {}
  // Right after OnWaitSatisfied, under the same lock: whether the satisfied wait must report
  // WAIT_ABANDONED (a mutex whose owner ended without releasing it).
  virtual bool TakeAbandoned() { return false; }
};

// Registers an object and returns its new handle (never null, never INVALID_HANDLE_VALUE).
HANDLE AllocateHandle(std::shared_ptr<KernelObject> object);

// The object behind a handle, or null when the handle is unknown or of another type.
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);

template <typename T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// Removes a handle; false when it was not open.
bool ReleaseHandle(HANDLE handle);

// Wakes every thread blocked in a wait so that it re-checks its objects.
void NotifyWaiters();

}  // namespace glint::platform

// CloseHandle: FALSE with ERROR_INVALID_HANDLE (6) for an unknown or already closed handle.
BOOL CloseHandle(HANDLE handle);
