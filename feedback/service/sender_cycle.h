// The receiver and sender threads. The sender cycle runs every two hours: clean-up when the day
// changed, processing of past days' intermediate files, sending of daily summaries, clean-up,
// the two-hour sleep, and the participation re-check that ends the service when it fails.
#pragma once

#include <memory>
#include <string>

#include "platform/windows.h"

#include "feedback/analytics/feedback_analytics.h"

DWORD WINAPI DataReceiverThread(LPVOID);
DWORD WINAPI DataSenderThread(LPVOID);

// What a participation re-check found.
enum class Participation { kContinues, kUndecided, kEnded };
// Consent and opt-out first, without touching the network; then one series of threshold tries.
// An unreadable policy file, or a series in which no try received an answer, leaves
// participation as it was; any answer decides (a negative or unreadable threshold ends it).
Participation RecheckParticipation();

// The sender thread's state and its cycle, one function per step.
class GPFeedbackServiceDataSender {
 public:
  // Runs until participation ends (then it has asked for the stop once and returns).
  void Run();

 private:
  void CleanUpOnNewDay();
  void ProcessIntermediateFolder();
  void SendDailySummaryFiles();
  void EndParticipation();
  // The processing and sending passes, made on first use on the sender thread.
  FeedbackAnalytics& Analytics();

  std::unique_ptr<FeedbackAnalytics> analytics_;
  std::string current_day_;
  std::string remembered_day_;
};
