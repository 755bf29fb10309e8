/*
 * Answers questions about the Windows version, processor and WOW64 state from the machine profile,
 * with defaults for settings that are absent. The processor count alone comes from the host. The
 * version and WOW64 calls first ask the fault plan through Failed, so a planned error wins over
 * argument checks. GetSystemInfo and GetNativeSystemInfo share FillSystemInfo and differ only in
 * the architecture they pass for a WOW64 process.
 */
#include "platform/kernel32/sysinfo.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>

#include "platform/kernel32/error.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace {

using glint::machine::ProfileInt;
using glint::machine::ProfileString;

// Returns true when the fault plan has an error for this call, with the last error already set;
// the caller only has to return its failure value.
bool Failed(const char* name) {
  if (auto error = glint::machine::CheckFault(name, std::string_view())) {
    SetLastError(*error);
    return true;
  }
  return false;
}

WORD ArchitectureCode(const std::string& name) {
  if (name == "x86")
    return PROCESSOR_ARCHITECTURE_INTEL;
  if (name == "AMD64")
    return PROCESSOR_ARCHITECTURE_AMD64;
  if (name == "ARM64")
    return PROCESSOR_ARCHITECTURE_ARM64;
  if (name == "IA64")
    return PROCESSOR_ARCHITECTURE_IA64;
  if (name == "ARM")
    return PROCESSOR_ARCHITECTURE_ARM;
  return PROCESSOR_ARCHITECTURE_UNKNOWN;
}

void FillSystemInfo(SYSTEM_INFO* info, WORD architecture, bool narrow_address_space) {
  std::memset(info, 0, sizeof(*info));
  // hardware_concurrency may return 0 when the count is unknown, and the affinity mask has room
  // for 64 processors, hence both limits.
  unsigned processors = std::clamp(std::thread::hardware_concurrency(), 1u, 64u);
  info->wProcessorArchitecture = architecture;
  info->dwPageSize = 4096;
  info->lpMinimumApplicationAddress = reinterpret_cast<LPVOID>(std::uintptr_t{0x10000});
  info->lpMaximumApplicationAddress = reinterpret_cast<LPVOID>(
      narrow_address_space ? std::uintptr_t{0x7FFEFFFF} : std::uintptr_t{0x7FFFFFFEFFFF});
  // Sets one bit per processor: 8 processors give 0xFF. The case of 64 is separate because
  // shifting a 64-bit value by 64 is undefined.
  info->dwActiveProcessorMask = processors >= 64 ? ~DWORD_PTR{0} : (DWORD_PTR{1} << processors) - 1;
  info->dwNumberOfProcessors = processors;
  // PROCESSOR_INTEL_PENTIUM for x86 processes, PROCESSOR_AMD_X8664 for x64 ones.
  info->dwProcessorType = architecture == PROCESSOR_ARCHITECTURE_AMD64 ? 8664 : 586;
  info->dwAllocationGranularity = 65536;
  info->wProcessorLevel = 6;
  info->wProcessorRevision = 0;
}

}  // namespace

// Declared with the other process calls; IsWow64Process only needs the pseudo handle's value.
HANDLE GetCurrentProcess();

// The caller must set dwOSVersionInfoSize beforehand, as it is the only sign of which structure
// was passed. Any size but the two known ones fails before a field is written.
BOOL GetVersionExW(OSVERSIONINFOW* info) {
  if (Failed("GetVersionExW"))
    return FALSE;
  if (info == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DWORD size = info->dwOSVersionInfoSize;
  if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  DWORD major = static_cast<DWORD>(ProfileInt("windows", "major", 10));
  DWORD minor = static_cast<DWORD>(ProfileInt("windows", "minor", 0));
  DWORD build = static_cast<DWORD>(ProfileInt("windows", "build", 19045));
  DWORD platform_id = static_cast<DWORD>(ProfileInt("windows", "platform_id", 2));
  // Windows 8.1 and later report 6.2 build 9200 to a process without a supported-OS manifest.
  if (platform_id == VER_PLATFORM_WIN32_NT && (major > 6 || (major == 6 && minor >= 3))) {
    major = 6;
    minor = 2;
    build = 9200;
  }
  info->dwMajorVersion = major;
  info->dwMinorVersion = minor;
  info->dwBuildNumber = build;
  info->dwPlatformId = platform_id;
  std::u16string csd = glint::platform::ToUtf16(ProfileString("windows", "csd_version", ""));
  // Cutting at 127 characters leaves the last of the field's 128 places for the terminator, which
  // the memset below supplies.
  csd.resize(std::min<std::size_t>(csd.size(), 127));
  std::memset(info->szCSDVersion, 0, sizeof(info->szCSDVersion));
  std::copy(csd.begin(), csd.end(), info->szCSDVersion);
  // The extended structure begins with the same fields, so the cast only adds access to those
  // behind them. They are written only when the size shows that the caller has room for them.
  if (size == sizeof(OSVERSIONINFOEXW)) {
    auto* ex = reinterpret_cast<OSVERSIONINFOEXW*>(info);
    ex->wServicePackMajor = static_cast<WORD>(ProfileInt("windows", "service_pack_major", 0));
    ex->wServicePackMinor = static_cast<WORD>(ProfileInt("windows", "service_pack_minor", 0));
    ex->wSuiteMask = static_cast<WORD>(ProfileInt("windows", "suite_mask", 0x100));
    ex->wProductType = static_cast<BYTE>(ProfileInt("windows", "product_type", 1));
    ex->wReserved = 0;
  }
  return TRUE;
}

// Reports the profile's architecture even to a 32-bit program: on an AMD64 profile it gets AMD64
// here but x86 from GetSystemInfo. The address range is narrow only for an x86 profile.
void GetNativeSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr)
    return;
  WORD architecture = ArchitectureCode(ProfileString("windows", "architecture", "AMD64"));
  FillSystemInfo(info, architecture, architecture == PROCESSOR_ARCHITECTURE_INTEL);
}

void GetSystemInfo(SYSTEM_INFO* info) {
  if (info == nullptr)
    return;
  // A WOW64 process (x86 on x64 or on ARM64) is told it runs on an x86 machine.
  if (glint::platform::IsWow64()) {
    FillSystemInfo(info, PROCESSOR_ARCHITECTURE_INTEL, true);
    return;
  }
  GetNativeSystemInfo(info);
}

// Only the current process can be asked about, through the pseudo handle that GetCurrentProcess
// returns. The result is written on success alone, so the caller must check the return value
// before reading it.
BOOL IsWow64Process(HANDLE process, BOOL* result) {
  if (Failed("IsWow64Process"))
    return FALSE;
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (result == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *result = glint::platform::IsWow64() ? TRUE : FALSE;
  return TRUE;
}
