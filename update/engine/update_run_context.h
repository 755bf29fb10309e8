// The update run context: the platform facts and policy settings of one update service process.
// It is built once, before the service control dispatcher starts, and only read afterwards;
// every part of the engine reads its values through the accessors below.
#pragma once

#include <string>

#include "platform/win/types.h"

struct UpdateRunContext {
  std::u16string program_path;
  bool auto_update_disable = false;
  bool silent_auto_update_enable = false;
  std::u16string server_domain;
  int windows_version_class = 0;
  bool is_64bit_windows = false;
};

// Builds the context from the policy file and the system (logging 1238, 1629, 1613 to 1616 and
// 1233 as it goes) and makes it the process's context. Null when memory for it runs out.
UpdateRunContext* CreateUpdateRunContext(const std::u16string& program_path);
// Drops the process's context (the entry does so after the dispatcher returns).
void DestroyUpdateRunContext();

// The process-wide values. Before a context exists they hold the defaults: no flags, the
// built-in download host, and the facts of the running system.
const std::u16string& ServerDomain();
bool AutoUpdateDisabled();
bool SilentAutoUpdateEnabled();
// The built-in download host of this build.
const char16_t* DefaultDownloadHost();

// The platform facts: 1 before Vista (or outside the NT family), 2 for Vista and 7, 3 for 8 and
// later; and whether this 32-bit process runs under WOW64 on 64-bit Windows.
int WindowsVersionClass();
bool Is64BitWindows();
