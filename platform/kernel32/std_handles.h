// The process's standard handles.
#pragma once

#include "platform/win/types.h"

inline constexpr DWORD STD_INPUT_HANDLE = static_cast<DWORD>(-10);
inline constexpr DWORD STD_OUTPUT_HANDLE = static_cast<DWORD>(-11);
inline constexpr DWORD STD_ERROR_HANDLE = static_cast<DWORD>(-12);

// The process's standard handle: the same handle on every call, not to be closed by the caller.
// Null (last error untouched) when the process has none, as for a service that nothing
// connected; INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE (6) for another `which`.
HANDLE GetStdHandle(DWORD which);
