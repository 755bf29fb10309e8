// The process snapshot (tlhelp32.h) and OpenProcess. The snapshot lists the machine's processes:
// "[System Process]" (0) and "System" (4), every running service process, and one explorer.exe
// per logged-on user in logon order.
#pragma once

#include "platform/win/types.h"

inline constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
inline constexpr DWORD PROCESS_QUERY_INFORMATION = 0x400;
inline constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
inline constexpr DWORD PROCESS_ALL_ACCESS = 0x1FFFFF;

struct PROCESSENTRY32W {
  DWORD dwSize;
  DWORD cntUsage;
  DWORD th32ProcessID;
  ULONG_PTR th32DefaultHeapID;
  DWORD th32ModuleID;
  DWORD cntThreads;
  DWORD th32ParentProcessID;
  LONG pcPriClassBase;
  DWORD dwFlags;
  WCHAR szExeFile[MAX_PATH];
};

// CreateToolhelp32Snapshot: TH32CS_SNAPPROCESS only (anything else: INVALID_HANDLE_VALUE with
// ERROR_INVALID_PARAMETER 87). The snapshot is taken at the call; close it with CloseHandle.
HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
// Process32FirstW / Process32NextW: dwSize below sizeof(PROCESSENTRY32W) fails with
// ERROR_INSUFFICIENT_BUFFER (122); the end of the list with ERROR_NO_MORE_FILES (18); a handle
// that is not a snapshot with ERROR_INVALID_HANDLE (6).
BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
// OpenProcess: a process of the snapshot (a logged-on user's explorer.exe or a service process
// that has not ended, even when the service already reported SERVICE_STOPPED). Id 0 (the idle
// process) or 4 (System): ERROR_ACCESS_DENIED (5); an id that names no process:
// ERROR_INVALID_PARAMETER (87). The handle is signaled once the process has ended
// (WaitForSingleObject), as on Windows.
HANDLE OpenProcess(DWORD desired_access, BOOL inherit_handle, DWORD process_id);
