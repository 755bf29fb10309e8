/*
 * Holds the platform facts and policy settings that the accessors at the end hand out.
 * CreateUpdateRunContext fills a new context from the default host, the system facts and the
 * policy file, in that order, and publishes it last. Until then, and again after
 * DestroyUpdateRunContext, Current falls back to a defaults object with no flags set. The facts
 * are worked out once and copied from there.
 */
#include "update/engine/update_run_context.h"

#include <memory>
#include <mutex>
#include <new>

#include "common/api_text.h"
#include "common/install_log.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "platform/allocation_faults.h"
#include "platform/windows.h"

#ifndef GLINT_UPDATE_DOWNLOAD_HOST
#define GLINT_UPDATE_DOWNLOAD_HOST u"download.glintplayer.example"
#endif

namespace {

struct ProcessContext {
  std::unique_ptr<UpdateRunContext> context;
  UpdateRunContext defaults;
  bool facts_known = false;
};

// Allocated once and never deleted, so no destructor runs on it at process exit and the accessors
// still work during shutdown.
ProcessContext& State() {
  static ProcessContext* state = new ProcessContext();
  return *state;
}

int ComputeWindowsVersionClass() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)))
    return 1;
  if (info.dwPlatformId != VER_PLATFORM_WIN32_NT || info.dwMajorVersion < 6)
    return 1;
  // 6.0 and 6.1 give 2, while 6.2 and 10.0 give 3. A program without a matching manifest is told
  // 6.2 on later systems, which still gives 3.
  if (info.dwMajorVersion == 6 && info.dwMinorVersion <= 1)
    return 2;
  return 3;
}

bool ComputeIs64BitWindows() {
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

void EnsureFacts(UpdateRunContext& context) {
  ProcessContext& state = State();
  if (!state.facts_known) {
    state.defaults.server_domain = GLINT_UPDATE_DOWNLOAD_HOST;
    state.defaults.windows_version_class = ComputeWindowsVersionClass();
    state.defaults.is_64bit_windows = ComputeIs64BitWindows();
    state.facts_known = true;
  }
  // When Current passes the defaults themselves, these lines assign each field to itself.
  context.windows_version_class = state.defaults.windows_version_class;
  context.is_64bit_windows = state.defaults.is_64bit_windows;
}

const UpdateRunContext& Current() {
  ProcessContext& state = State();
  if (state.context)
    return *state.context;
  EnsureFacts(state.defaults);
  return state.defaults;
}

void ReadServerDomain(const PolicyFile& policy, UpdateRunContext& context) {
  const OwnedString& domain = policy.Get("SilentAutoUpdateServerDomain");
  if (domain.empty())
    return;
  std::u16string wide;
  // The first call only measures. The byte count is passed explicitly, so no terminator is counted
  // and the string gets its exact size.
  int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.c_str(),
                                   static_cast<int>(domain.size()), nullptr, 0);
  if (length > 0) {
    wide.resize(static_cast<std::size_t>(length));
    length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, domain.c_str(),
                                 static_cast<int>(domain.size()), ApiBuffer(wide), length);
  }
  // MB_ERR_INVALID_CHARS makes malformed UTF-8 fail here; the default host set by
  // CreateUpdateRunContext then stays and is what 1629 logs.
  if (length <= 0) {
    LogLastError(1238);
  } else {
    context.server_domain = wide;
  }
  if (!context.server_domain.empty())
    LogCodeDetail(LogLevel::kInfo, 1629, context.server_domain);
  else
    context.server_domain = DefaultDownloadHost();
}

void ReadPolicy(UpdateRunContext& context) {
  std::unique_ptr<PolicyFile> policy;
  if (!glint::machine::AllocationFails("PolicyFile"))
    policy.reset(new (std::nothrow) PolicyFile(PolicyFilePath()));
  // A failed nothrow new reports only null, so an error code is set for the log line. The context
  // is still published with both flags false, and RunUpdate then makes no check.
  if (!policy) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1233);
    return;
  }
  if (ParsePolicyBool(policy->Get("SilentAutoUpdateVerboseLogging").view()))
    SetVerboseLogging(true);
  ReadServerDomain(*policy, context);
  context.auto_update_disable = ParsePolicyBool(policy->Get("AutoUpdateDisable").view());
  LogCode(LogLevel::kInfo, context.auto_update_disable ? 1613 : 1614);
  context.silent_auto_update_enable = ParsePolicyBool(policy->Get("SilentAutoUpdateEnable").view());
  LogCode(LogLevel::kInfo, context.silent_auto_update_enable ? 1615 : 1616);
}

}  // namespace

UpdateRunContext* CreateUpdateRunContext(const std::u16string& program_path) {
  if (glint::machine::AllocationFails("UpdateRunContext"))
    return nullptr;
  std::unique_ptr<UpdateRunContext> context(new (std::nothrow) UpdateRunContext());
  if (!context)
    return nullptr;
  context->program_path = program_path;
  context->server_domain = DefaultDownloadHost();
  EnsureFacts(*context);
  ReadPolicy(*context);
  State().context = std::move(context);
  return State().context.get();
}

void DestroyUpdateRunContext() {
  State().context.reset();
}

// The reference points into the current context, so it must not be kept past
// DestroyUpdateRunContext or another CreateUpdateRunContext.
const std::u16string& ServerDomain() {
  return Current().server_domain;
}

bool AutoUpdateDisabled() {
  return Current().auto_update_disable;
}

bool SilentAutoUpdateEnabled() {
  return Current().silent_auto_update_enable;
}

const char16_t* DefaultDownloadHost() {
  return GLINT_UPDATE_DOWNLOAD_HOST;
}

int WindowsVersionClass() {
  return Current().windows_version_class;
}

bool Is64BitWindows() {
  return Current().is_64bit_windows;
}
