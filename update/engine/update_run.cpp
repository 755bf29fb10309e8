/*
 * Carries out one update pass: RunUpdate checks policy and the due date, then CheckAndInstall
 * fetches the version data, applies the attempt limit and starts at most one installer. Both work
 * on the same edition records and frequency cell, which live for a single run. When no installer
 * was started, the run ends by stamping the check and storing the frequency.
 */
#include "update/engine/update_run.h"

#include <array>
#include <memory>
#include <optional>

#include "common/install_log.h"
#include "platform/windows.h"
#include "update/engine/installed_player.h"
#include "update/engine/installer_launch.h"
#include "update/engine/manifests.h"
#include "update/engine/update_mode.h"
#include "update/engine/update_run_context.h"
#include "update/engine/update_state.h"

namespace {

constexpr std::uint32_t kAttemptLimit = 7;

struct EditionCodes {
  int success;
  int failure;
};

EditionCodes CodesFor(PlayerEdition edition) {
  switch (edition) {
    case PlayerEdition::kActiveX:
      return {1609, 1234};
    case PlayerEdition::kPlugin:
      return {1610, 1300};
    default:
      return {1621, 1306};
  }
}

// Steps 4 to 9 of a run; true when an installer was started, which leaves the check stamp and
// the frequency as they were.
bool CheckAndInstall(EditionRecords& records, FrequencyCell& frequency) {
  if (!FetchCurrentMajor(records, frequency)) {
    LogCode(LogLevel::kInfo, 1432);
    return false;
  }
  (void)FetchEditionManifests(records, *frequency, false);
  // One record in need is enough: the second fetch takes the whole set, and the install loop asks
  // NeedsUpdate again afterwards.
  for (auto& record : records) {
    if (NeedsUpdate(*record)) {
      (void)FetchEditionManifests(records, *frequency, true);
      break;
    }
  }
  std::uint32_t attempts = 0;
  // An unreadable counter does not block the run. With 6 stored, an update goes ahead and 7 is
  // stored before installing; the next run stops here.
  if (ReadUpdateAttempts(attempts) && attempts >= kAttemptLimit) {
    LogCode(LogLevel::kError, 1301);
    (void)SetUpdateMode(UpdateMode::Notify);
    return false;
  }
  for (auto& record : records) {
    if (!NeedsUpdate(*record))
      continue;
    (void)IncrementUpdateAttempts();
    EditionCodes codes = CodesFor(record->edition);
    if (InstallEdition(*record)) {
      LogCode(LogLevel::kInfo, codes.success);
      return true;
    }
    LogLastError(codes.failure);
    return false;
  }
  return false;
}

}  // namespace

void RunUpdate() {
  LogCode(LogLevel::kInfo, 1608);
  if (!AutoUpdateDisabled() && SilentAutoUpdateEnabled() && IsUpdateCheckDue()) {
    EditionRecords records;
    FrequencyCell frequency;
    if (!CheckAndInstall(records, frequency)) {
      (void)RecordUpdateCheck(false);
      (void)WriteCheckFrequency(frequency.get());
    }
  }
  LogCode(LogLevel::kInfo, 1612);
}
