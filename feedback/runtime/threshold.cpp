// The threshold download and the shared threshold value.
#include <cstdio>
#include <cstdlib>
#include <exception>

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
};

SharedThreshold& Shared() {
  static auto* shared = new SharedThreshold();
  return *shared;
}

// One try: the status tells whether a response came; `value` is the body's threshold.
bool TryFetch(int& value) {
  try {
    FeedbackHttpsClient client(GLINT_FEEDBACK_DOWNLOAD_HOST, kThresholdPath);
    std::string body = client.Request("GET", "");
    int status = client.status();
    if (status < 101 || status > 299)
      return false;
    value = ParseThresholdBody(body);
  } catch (const std::exception&) {
    value = -1;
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
  const char* start = body.c_str() + equals + 1;
  char* end = nullptr;
  long value = std::strtol(start, &end, 10);
  return end == start ? -1 : static_cast<int>(value);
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

int SharedThresholdValueUnlocked() {
  return Shared().value;
}

void StoreThresholdValue(int value) {
  EnterCriticalSection(&Shared().lock);
  Shared().value = value;
  LeaveCriticalSection(&Shared().lock);
}

int FetchThresholdValueOnce() {
  for (int tries = 1;; ++tries) {
    int value = -1;
    if (TryFetch(value)) {
      StoreThresholdValue(value);
      return value;
    }
    if (tries >= kTriesPerSeries)
      return -1;
    Sleep(kRetryPauseMs);
  }
}

int FetchThresholdValue() {
  for (;;) {
    for (int tries = 1; tries <= kTriesPerSeries; ++tries) {
      int value = -1;
      if (TryFetch(value)) {
        StoreThresholdValue(value);
        return value;
      }
      if (tries < kTriesPerSeries)
        Sleep(kRetryPauseMs);
    }
    Sleep(kSeriesPauseMs);
  }
}
