/*
 * Names the Windows version and the processor architecture of the machine. GetOsName gathers the
 * raw figures into an OsFacts and hands them to ClassifyOs, which branches on the major version
 * and leaves 5.2 and 6.x to two helpers; GetOsType needs only ArchitectureName. Both take the
 * architecture from ProcessorArchitecture and keep their text in one shared cache, where an empty
 * string means "not computed yet".
 */
#include "feedback/runtime/system_description.h"

#include "common/api_text.h"
#include "platform/windows.h"

namespace {

struct DescriptionCache {
  std::string os_name;
  std::string os_type;
};

// Allocated on first use and never freed, so the texts stay usable while static objects are
// destroyed at exit.
DescriptionCache& Cache() {
  static auto* cache = new DescriptionCache();
  return *cache;
}

using NativeInfoFunction = void(WINAPI*)(SYSTEM_INFO*);

// The native architecture when the system can tell it, else what GetSystemInfo reports.
WORD ProcessorArchitecture(HMODULE kernel32) {
  SYSTEM_INFO info{};
  FARPROC native = kernel32 ? GetProcAddress(kernel32, "GetNativeSystemInfo") : nullptr;
  if (native != nullptr)
    // Through void (*)(), which converts to every function type: the cast is intended.
    reinterpret_cast<NativeInfoFunction>(reinterpret_cast<void (*)()>(native))(&info);
  else
    GetSystemInfo(&info);
  return info.wProcessorArchitecture;
}

// Servers and 64-bit XP share version 5.2, so the number alone does not decide: product type 1
// (workstation) on architecture 9 (x86_64) gives "Windows XP", and what is left is told apart by
// server_r2.
std::string ClassifyFiveTwo(const OsFacts& f) {
  if (f.suite_mask == 0x8000)
    return "Windows Home Server";
  if (f.product_type == 1 && f.architecture == 9)
    return "Windows XP";
  return f.server_r2 != 0 ? "Windows Server 2003r2" : "Windows Server 2003";
}

std::string ClassifySix(const OsFacts& f) {
  bool workstation = f.product_type == 1;
  if (f.minor >= 3)
    return workstation ? "Windows 8.1" : "Windows 8.1 Server";
  if (f.minor == 2)
    return workstation ? "Windows 8" : "Windows Server 2012";
  if (f.minor == 1)
    return workstation ? "Windows 7" : "Windows 2008r2";
  return workstation ? "Windows Vista" : "Windows Server 2008";
}

}  // namespace

std::string ClassifyOs(const OsFacts& f) {
  if (f.major >= 10)
    return f.product_type == 1 ? "Windows 10" : "Windows 10 Server";
  if (f.major == 6)
    return ClassifySix(f);
  if (f.major == 5) {
    if (f.minor == 2)
      return ClassifyFiveTwo(f);
    if (f.minor == 1)
      return "Windows XP";
    return f.minor == 0 ? "Windows 2000" : "Windows Unknown";
  }
  if (f.major == 4) {
    // The minor version counts only on platform 1: 4.0 gives "Windows 95", 4.10 gives "Windows
    // 95ME". Any other platform falls through to the unknown name at the end.
    if (f.platform_id == 2)
      return "Windows NT";
    if (f.platform_id == 1)
      return f.minor == 0 ? "Windows 95" : "Windows 95ME";
  }
  return "Windows Unknown";
}

std::string ArchitectureName(WORD architecture) {
  switch (architecture) {
    case 0:
      return "x86";
    case 3:
      return "PowerPC";
    case 5:
      return "ARM";
    case 6:
      return "IA_64";
    case 9:
      return "x86_64";
    default:
      return "Arch Unknown";
  }
}

std::string GetOsName() {
  std::string& cache = Cache().os_name;
  if (!cache.empty())
    return cache;
  OSVERSIONINFOEXW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  // kernel32 is loaded in every process; loading it again only hands back its handle.
  HMODULE kernel32 = LoadLibraryW(ApiText(u"kernel32.dll"));
  // From Windows 8.1 on, GetVersionExW answers by the program's manifest: without an entry for the
  // running version it reports 6.2, which a workstation shows as "Windows 8". A failure is cached
  // like a real name, so it is not tried again.
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&version)) || kernel32 == nullptr) {
    cache = "Windows Unknown";
  } else {
    OsFacts facts{version.dwMajorVersion,
                  version.dwMinorVersion,
                  version.dwPlatformId,
                  version.wProductType,
                  version.wSuiteMask,
                  ProcessorArchitecture(kernel32),
                  0};
    if (facts.major == 5 && facts.minor == 2)
      facts.server_r2 = GetSystemMetrics(SM_SERVERR2);
    cache = ClassifyOs(facts);
  }
  if (kernel32 != nullptr)
    FreeLibrary(kernel32);
  return cache;
}

std::string GetOsType() {
  std::string& cache = Cache().os_type;
  if (!cache.empty())
    return cache;
  HMODULE kernel32 = LoadLibraryW(ApiText(u"kernel32.dll"));
  cache = ArchitectureName(ProcessorArchitecture(kernel32));
  if (kernel32 != nullptr)
    FreeLibrary(kernel32);
  return cache;
}

bool IsWindowsXP() {
  return GetOsName() == "Windows XP";
}

void ResetSystemDescriptionForTesting() {
  Cache() = DescriptionCache();
}
