#include "update/engine/update_mode.h"

#include <memory>
#include <new>
#include <utility>

#include "common/file_manager.h"
#include "common/install_log.h"
#include "common/policy_file.h"
#include "platform/allocation_faults.h"

namespace {

// The file manager is created and destroyed around each policy operation, as the player's other
// tools do; it reads the policy file once on construction.
template <typename T, typename... Args>
std::unique_ptr<T> Allocate(const char* site, Args&&... args) {
  if (glint::machine::AllocationFails(site))
    return nullptr;
  return std::unique_ptr<T>(new (std::nothrow) T(std::forward<Args>(args)...));
}

// A save that did not happen is always an error line with the reason (the Win32 error of the
// failed read, write or lock wait; 13 for a file that was not parsed), so that an administrator
// can see why a switch changed nothing.
constexpr int kPolicyNotSaved = 1305;

bool WritePolicyValues(std::initializer_list<std::pair<const char*, std::string_view>> values) {
  // The whole read-modify-write under the machine-wide lock: a switch running at the same moment
  // in another process reads the file only after this one has replaced it. The file manager
  // reads the file too, so it is made under the lock as well (a reader holding the file open
  // would make the other switch's replace fail).
  PolicyFileLock lock;
  if (!lock.held()) {
    LogLastError(kPolicyNotSaved);
    return false;
  }
  auto file_manager = Allocate<SASM::WindowsFileManager>("WindowsFileManager");
  if (!file_manager)
    LogCode(LogLevel::kWarning, 1418);
  auto policy = Allocate<PolicyFile>("PolicyFile", PolicyFilePath());
  if (!policy) {
    LogCode(LogLevel::kWarning, 1428);
    return false;
  }
  for (const auto& [key, value] : values)
    policy->Set(key, value);
  if (!policy->Save()) {
    LogLastError(kPolicyNotSaved);
    return false;
  }
  return true;
}

}  // namespace

bool SetUpdateMode(UpdateMode mode) {
  static constexpr std::pair<const char*, const char*> kValues[] = {
      {"1", "0"}, {"0", "0"}, {"0", "1"}};
  int index = static_cast<int>(mode);
  if (index < 0 || index > 2)
    return false;
  return WritePolicyValues({{"SilentAutoUpdateEnable", kValues[index].first},
                            {"AutoUpdateDisable", kValues[index].second}});
}

bool SetAnalyticsDisabled(std::string_view value) {
  return WritePolicyValues({{"DisableAnalytics", value}});
}

bool IsSilentUpdateEnabled() {
  auto file_manager = Allocate<SASM::WindowsFileManager>("WindowsFileManager");
  if (!file_manager)
    LogCode(LogLevel::kWarning, 1419);
  auto policy = Allocate<PolicyFile>("PolicyFile", PolicyFilePath());
  if (!policy) {
    LogCode(LogLevel::kWarning, 1429);
    return false;
  }
  bool enabled = ParsePolicyBool(policy->Get("SilentAutoUpdateEnable").view());
  if (enabled)
    LogCode(LogLevel::kInfo, 1607);
  return enabled;
}
