// What the feedback service says about the machine: the Windows version's name, the processor
// architecture (fresh UUID texts come from common/uuid_text.h). Both are computed once per process.
#pragma once

#include <string>

#include "platform/windows.h"

// "Windows 10", "Windows 8", "Windows XP", ... or "Windows Unknown".
std::string GetOsName();
// "x86", "x86_64", "ARM", "IA_64", "PowerPC" or "Arch Unknown"; the native architecture, so a
// 32-bit program on 64-bit Windows says "x86_64".
std::string GetOsType();
bool IsWindowsXP();

// The classification itself, from the facts the system reports (tests drive it row by row).
struct OsFacts {
  DWORD major = 0;
  DWORD minor = 0;
  DWORD platform_id = 0;
  BYTE product_type = 0;
  WORD suite_mask = 0;
  WORD architecture = 0;
  int server_r2 = 0;
};
std::string ClassifyOs(const OsFacts& facts);
std::string ArchitectureName(WORD architecture);

// Forgets both caches (tests that change the machine profile).
void ResetSystemDescriptionForTesting();
