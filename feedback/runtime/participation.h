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
// A ticket from 1 to 10000: rand() seeded with the current time in whole seconds, taken to the
// 15-bit range (0 to 32767) that a 32-bit Windows C library's rand gives on every build.
int DrawThrottleTicket();

// The threshold a body gives: the number after the first "=" of a body that begins with
// "ThresholdValue"; -1 for any other body.
int ParseThresholdBody(const std::string& body);

// The threshold value shared by the process (-1 until one has been fetched), read and written
// under the threshold lock. InitializeThresholdLock runs once when the program starts.
void InitializeThresholdLock();
int SharedThresholdValue();
void StoreThresholdValue(int value);
// True once a fetch stored what an answer gave (which may be -1: a body that is not a threshold
// file). The start sequence waits for this, not for a value other than -1, so that such an
// answer ends the start instead of leaving it waiting for ever.
bool ThresholdAnswerArrived();

// What one series of tries brought. `answered` is true when a try received an answer (a status
// from 101 to 299); `value` is then the threshold it gave (-1 for a body that is not a
// threshold file, which decides as any negative value does).
struct ThresholdAnswer {
  bool answered = false;
  int value = -1;
};
// One series: up to four tries five minutes apart on the machine's clock. Stores an answer's
// value in the shared threshold.
ThresholdAnswer FetchThresholdSeries();
// Series after series, two hours apart, until one receives an answer; returns its value.
int FetchThresholdValue();
