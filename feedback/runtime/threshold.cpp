// The threshold download and the shared threshold value.
#include <atomic>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/policy_file.h"
#include "feedback/runtime/feedback_https_client.h"
#include "feedback/runtime/participation.h"
#include "platform/windows.h"

namespace {

constexpr const char* kThresholdPath = "/pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt";
constexpr DWORD kRetryPauseMs = 300000;    // 5 minutes between tries
constexpr DWORD kSeriesPauseMs = 7200000;  // 2 hours after four failed tries
constexpr int kTriesPerSeries = 4;

struct SharedThreshold {
  CRITICAL_SECTION lock;
  volatile int value = -1;
  // Set with the first value an answer gave: -1 from a body that is not a threshold file is an
  // answer too, and the start sequence must tell it from "nothing fetched yet".
  std::atomic<bool> answered{false};
};

SharedThreshold& Shared() {
  static auto* shared = new SharedThreshold();
  return *shared;
}

// One try: whether an answer came (a status from 101 to 299); `value` is the body's threshold.
// A client that cannot even be made sent no request, so it received no answer either: the
// series goes on trying rather than taking a made-up -1 as the host's word.
bool TryFetch(int& value) {
  try {
    FeedbackHttpsClient client(GLINT_FEEDBACK_DOWNLOAD_HOST, kThresholdPath);
    std::string body = client.Request("GET", "");
    int status = client.status();
    if (status < 101 || status > 299)
      return false;
    value = ParseThresholdBody(body);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

int ParseThresholdBody(const std::string& body) {
  if (body.compare(0, 14, "ThresholdValue") != 0)
    return -1;
  std::size_t equals = body.find('=');
  if (equals == std::string::npos)
    return -1;
  std::int32_t value = 0;
  return ParseStrtol32(std::string_view(body).substr(equals + 1), value) ? value : -1;
}

void InitializeThresholdLock() {
  InitializeCriticalSection(&Shared().lock);
}

int SharedThresholdValue() {
  EnterCriticalSection(&Shared().lock);
  int value = Shared().value;
  LeaveCriticalSection(&Shared().lock);
  return value;
}

void StoreThresholdValue(int value) {
  EnterCriticalSection(&Shared().lock);
  Shared().value = value;
  Shared().answered.store(true);
  LeaveCriticalSection(&Shared().lock);
}

bool ThresholdAnswerArrived() {
  return Shared().answered.load();
}

ThresholdAnswer FetchThresholdSeries() {
  for (int tries = 1;; ++tries) {
    int value = -1;
    if (TryFetch(value)) {
      StoreThresholdValue(value);
      return {true, value};
    }
    if (tries >= kTriesPerSeries)
      return {};
    Sleep(kRetryPauseMs);
  }
}

int FetchThresholdValue() {
  for (;;) {
    ThresholdAnswer answer = FetchThresholdSeries();
    if (answer.answered)
      return answer.value;
    Sleep(kSeriesPauseMs);
  }
}
