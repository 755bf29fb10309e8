// Whether this machine takes part in usage reporting: the administrator's opt-out and the
// user's consent from the policy file, the sampling ticket drawn at installation, and the
// threshold fetched from the feedback download host. The shared threshold value lives here,
// under the threshold lock.
#pragma once

#include <string>

// One reading of the three keys. `readable` is false when the policy file exists but could not
// be read (another process holds it without sharing, or it is being replaced): such a reading
// says nothing about consent.
struct ParticipationPolicy {
  bool readable = true;
  bool disabled = false;
  bool consent = false;
  int throttle = 0;
};
ParticipationPolicy ReadParticipationPolicy();

bool IsAnalyticsDisabled();
bool HasUserConsent();
int GetThrottleValue();

enum class AnalyticsSetting {
  kConsentOn,
  kConsentOff,
  kAnalyticsNotDisabled,
  kDrawThrottle,
  kThrottleOff
};
// Loads the policy file, sets one key and saves it; true when the save succeeded.
[[nodiscard]] bool WriteAnalyticsSetting(AnalyticsSetting kind);
// A ticket from 1 to 10000: rand() seeded with the current time in whole seconds.
int DrawThrottleTicket();

// The threshold a body gives: the number after the first "=" of a body that begins with
// "ThresholdValue"; -1 for any other body.
int ParseThresholdBody(const std::string& body);

// The threshold value shared by the process (-1 until one has been fetched), read and written
// under the threshold lock. InitializeThresholdLock runs once when the program starts.
void InitializeThresholdLock();
int SharedThresholdValue();
// The unlocked read of the start sequence's polling loop.
int SharedThresholdValueUnlocked();
void StoreThresholdValue(int value);

// Downloads the threshold until a try gets a response: four tries five minutes apart, then a
// two-hour pause, on the machine's clock. Stores the value and returns it.
int FetchThresholdValue();
// One series of four tries; -1 when none of them got a response. Stores a value it got.
int FetchThresholdValueOnce();
