#include "feedback/runtime/participation.h"

#include <cstdlib>

#include "common/api_text.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "platform/windows.h"

namespace {

enum class PolicyFileState { kMissing, kUnreadable, kReadable };

// Whether the file can be opened the way the policy reader opens it.
PolicyFileState ProbePolicyFile(const OwnedString& path) {
  if (path.empty())
    return PolicyFileState::kMissing;
  std::u16string wide = Utf8ToWide(path.view());
  HANDLE file = CreateFileW(ApiText(wide), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? PolicyFileState::kMissing
               : PolicyFileState::kUnreadable;
  }
  CloseHandle(file);
  return PolicyFileState::kReadable;
}

}  // namespace

ParticipationPolicy ReadParticipationPolicy() {
  ParticipationPolicy reading;
  const OwnedString& path = PolicyFilePath();
  PolicyFileState state = ProbePolicyFile(path);
  PolicyFile policy(path);
  // A file that was there a moment ago but could not be loaded now is being replaced or held.
  if (state == PolicyFileState::kUnreadable ||
      (state == PolicyFileState::kReadable && policy.encoding_mark() == PolicyFile::kNothingRead &&
       ProbePolicyFile(path) != PolicyFileState::kReadable)) {
    reading.readable = false;
    return reading;
  }
  reading.disabled = ParsePolicyBool(policy.Get("DisableAnalytics").view());
  reading.consent = ParsePolicyBool(policy.Get("AnalyticsUserChoice").view());
  reading.throttle = PolicyInt32(policy.Get("AnalyticsThrottleValue").view());
  return reading;
}

bool IsAnalyticsDisabled() {
  return ReadParticipationPolicy().disabled;
}

bool HasUserConsent() {
  return ReadParticipationPolicy().consent;
}

int GetThrottleValue() {
  return ReadParticipationPolicy().throttle;
}

int DrawThrottleTicket() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  std::uint64_t ticks = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  std::uint64_t seconds = ticks / 10000000 - 11644473600ull;  // time() of that instant
  std::srand(static_cast<unsigned>(seconds));
  // A 32-bit Windows C library's rand gives 0 to 32767; other libraries give up to 2^31 - 1.
  // Keeping the low 15 bits gives the same range, and so the same spread of tickets, on both.
  constexpr int kRandRange = 0x8000;
  return std::rand() % kRandRange % 10000 + 1;
}

bool WriteAnalyticsSetting(AnalyticsSetting kind) {
  // The read-modify-write holds the machine-wide policy lock, as the update service's switches
  // do, so a switch of either program running at the same moment never loses this change.
  PolicyFileLock lock;
  if (!lock.held())
    return false;
  PolicyFile policy(PolicyFilePath());
  switch (kind) {
    case AnalyticsSetting::kConsentOn:
      policy.Set("AnalyticsUserChoice", "1");
      break;
    case AnalyticsSetting::kConsentOff:
      policy.Set("AnalyticsUserChoice", "0");
      break;
    case AnalyticsSetting::kAnalyticsNotDisabled:
      policy.Set("DisableAnalytics", "0");
      break;
    case AnalyticsSetting::kDrawThrottle:
      policy.Set("AnalyticsThrottleValue", std::to_string(DrawThrottleTicket()));
      break;
    case AnalyticsSetting::kThrottleOff:
      policy.Set("AnalyticsThrottleValue", "0");
      break;
  }
  return policy.Save();
}
