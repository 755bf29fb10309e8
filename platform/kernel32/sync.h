// Events, threads and waits (synchapi.h, processthreadsapi.h). Timeouts are spans of emulated
// time: a wait of two hours at clock scale 3600 ends after two real seconds, and a jump of the
// clock by the machine tool ends it at once.
#pragma once

#include <functional>

#include "platform/win/types.h"

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID);

// CreateEventW: unnamed events only (a name gives ERROR_NOT_SUPPORTED).
HANDLE CreateEventW(SECURITY_ATTRIBUTES* security,
                    BOOL manual_reset,
                    BOOL initial_state,
                    LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
// WaitForSingleObject: WAIT_OBJECT_0, WAIT_ABANDONED for a mutex whose owner ended without
// releasing it (the caller owns it now), WAIT_TIMEOUT (258), or WAIT_FAILED with
// ERROR_INVALID_HANDLE for a handle that cannot be waited on.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
HANDLE CreateThread(SECURITY_ATTRIBUTES* security,
                    SIZE_T stack_size,
                    LPTHREAD_START_ROUTINE start,
                    LPVOID parameter,
                    DWORD flags,
                    DWORD* thread_id);
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);
inline constexpr DWORD STILL_ACTIVE = 259;

struct CRITICAL_SECTION {
  void* impl;
};
void InitializeCriticalSection(CRITICAL_SECTION* section);
void EnterCriticalSection(CRITICAL_SECTION* section);
void LeaveCriticalSection(CRITICAL_SECTION* section);
void DeleteCriticalSection(CRITICAL_SECTION* section);

namespace glint::platform {
// Waits for `ready` (checked under the wait lock, woken by NotifyWaiters) for an emulated span;
// INFINITE waits without end. True when `ready` became true. `changes_elsewhere`: `ready` can
// turn true without a notification in this process (it is then re-checked in short slices).
bool WaitEmulated(DWORD milliseconds,
                  const std::function<bool()>& ready,
                  bool changes_elsewhere = false);
}  // namespace glint::platform
