// Version and system information (sysinfoapi.h, wow64apiset.h, processthreadsapi.h). Every
// answer comes from the machine profile's [windows] section, so a test can make the machine
// any Windows from 95 to 11 on any architecture.
#pragma once

#include "platform/win/types.h"

inline constexpr DWORD VER_PLATFORM_WIN32s = 0;
inline constexpr DWORD VER_PLATFORM_WIN32_WINDOWS = 1;
inline constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
inline constexpr BYTE VER_NT_WORKSTATION = 1;
inline constexpr BYTE VER_NT_DOMAIN_CONTROLLER = 2;
inline constexpr BYTE VER_NT_SERVER = 3;
inline constexpr WORD VER_SUITE_WH_SERVER = 0x8000;

inline constexpr WORD PROCESSOR_ARCHITECTURE_INTEL = 0;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM = 5;
inline constexpr WORD PROCESSOR_ARCHITECTURE_IA64 = 6;
inline constexpr WORD PROCESSOR_ARCHITECTURE_AMD64 = 9;
inline constexpr WORD PROCESSOR_ARCHITECTURE_ARM64 = 12;
inline constexpr WORD PROCESSOR_ARCHITECTURE_UNKNOWN = 0xFFFF;

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};

struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOW) == 276);
static_assert(sizeof(OSVERSIONINFOEXW) == 284);

struct SYSTEM_INFO {
  WORD wProcessorArchitecture;  // with wReserved, the dwOemId of older headers
  WORD wReserved;
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};

// GetVersionExW: `dwOSVersionInfoSize` must be 276 (OSVERSIONINFOW) or 284 (OSVERSIONINFOEXW),
// else FALSE with ERROR_INSUFFICIENT_BUFFER (122); a null pointer gives ERROR_INVALID_PARAMETER
// (87) where Windows would fault. Our programs carry no supported-OS manifest, so on 8.1 and
// later they are told 6.2 build 9200, as Windows tells such processes.
BOOL GetVersionExW(OSVERSIONINFOW* info);
inline BOOL GetVersionExW(OSVERSIONINFOEXW* info) {
  return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(info));
}

// GetNativeSystemInfo reports the machine's architecture; GetSystemInfo reports what the
// calling process sees (x86 inside a WOW64 process).
void GetNativeSystemInfo(SYSTEM_INFO* info);
void GetSystemInfo(SYSTEM_INFO* info);

// IsWow64Process: TRUE in *result for a 32-bit process on 64-bit Windows (x64 or ARM64), FALSE
// for a native process and on 32-bit Windows. A handle other than the current process's pseudo
// handle (GetCurrentProcess) gives FALSE with ERROR_INVALID_HANDLE (6); a null result pointer
// ERROR_INVALID_PARAMETER.
BOOL IsWow64Process(HANDLE process, BOOL* result);
