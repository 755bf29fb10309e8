// Mutexes (synchapi.h), unnamed or named. A named mutex is one object for every process of the
// machine: it exists while some process holds a handle to it, is owned by one thread at a time
// (recursively), and when the process that owns it ends without releasing it, the next wait
// that takes it returns WAIT_ABANDONED. Names are case-sensitive; "Global\" and "Local\" are
// part of the name (the machine has one session namespace for both).
#pragma once

#include "platform/kernel32/sync.h"
#include "platform/win/types.h"

inline constexpr DWORD MUTEX_MODIFY_STATE = 0x0001;
inline constexpr DWORD MUTEX_ALL_ACCESS = 0x1F0001;

// CreateMutexW: a handle to a new mutex (last error 0), or to the existing mutex of that name
// (last error ERROR_ALREADY_EXISTS, 183; `initial_owner` is then ignored). With `initial_owner`
// a new mutex is owned by the calling thread. A name of more than MAX_PATH characters gives null
// with ERROR_FILENAME_EXCED_RANGE (206).
HANDLE CreateMutexW(SECURITY_ATTRIBUTES* security, BOOL initial_owner, LPCWSTR name);
// OpenMutexW: a handle to the existing mutex of that name; null with ERROR_FILE_NOT_FOUND (2)
// when no process holds one, ERROR_INVALID_PARAMETER (87) for a null name.
HANDLE OpenMutexW(DWORD desired_access, BOOL inherit_handle, LPCWSTR name);
// ReleaseMutex: gives up one level of the calling thread's ownership. FALSE with
// ERROR_NOT_OWNER (288) when the thread does not own it, ERROR_INVALID_HANDLE (6) for a handle
// that is not a mutex.
BOOL ReleaseMutex(HANDLE mutex);
