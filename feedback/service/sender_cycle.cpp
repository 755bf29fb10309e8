#include "feedback/service/sender_cycle.h"

#include <atomic>

#include "feedback/analytics/feedback_analytics.h"
#include "feedback/receiver/data_receiver.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/participation.h"
#include "feedback/runtime/port_file.h"
#include "feedback/service/analytics_wiring.h"
#include "feedback/service/event_reports.h"
#include "feedback/service/service_body.h"
#include "service/service_host.h"

namespace {

constexpr DWORD kCycleSleepMs = 7200000;  // 2 hours

// The receiver of this process, once its thread has built it, and the event its thread sets
// when the receiver's loop has returned; never freed, so that the sender can always reach them.
std::atomic<GPFeedbackServiceDataReceiver*> g_receiver{nullptr};
std::atomic<HANDLE> g_receiver_done{nullptr};

constexpr DWORD kCollectionStopWaitMs = 30000;

// The loopback receiver's listening loop. It returns when the listening socket cannot be set up
// (the service then goes on without a receiver) or after collection was stopped.
void RunReceiverLoop() {
  g_receiver_done.store(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  auto* receiver = new GPFeedbackServiceDataReceiver(GetTodayIntermediateFolder, WritePortFile);
  g_receiver.store(receiver);
  if (!receiver->Run())
    ReportListenFailed(GetLastError());
  if (HANDLE done = g_receiver_done.load())
    SetEvent(done);
}

// Ends collection before the data is deleted: the receiver closes its listener, every
// connection and every open intermediate file, and its loop has returned (so it creates no
// folder in the tree being deleted).
void StopCollection() {
  GPFeedbackServiceDataReceiver* receiver = g_receiver.load();
  if (receiver == nullptr)
    return;
  receiver->RequestStop();
  if (HANDLE done = g_receiver_done.load())
    (void)WaitForSingleObject(done, kCollectionStopWaitMs);
}

// The storage clean-up, with the daily summaries that retention deleted reported.
void CleanUpAndReport() {
  std::size_t before = ListDailySummaryFiles().size();
  CleanUpFeedbackData();
  std::size_t after = ListDailySummaryFiles().size();
  ReportRetention(before > after ? before - after : 0);
}

}  // namespace

DWORD WINAPI DataReceiverThread(LPVOID) {
  RunReceiverLoop();
  return 0;
}

DWORD WINAPI DataSenderThread(LPVOID) {
  // Never freed: it lives until the process ends, like the thread that uses it.
  auto* sender = new GPFeedbackServiceDataSender();
  sender->Run();
  return 0;
}

Participation RecheckParticipation() {
  ParticipationPolicy policy = ReadParticipationPolicy();
  ReportPolicyRefusal(policy, DecisionMoment::kAtRecheck);
  if (!policy.readable)
    return Participation::kUndecided;
  if (policy.disabled || !policy.consent)
    return Participation::kEnded;
  int threshold = FetchThresholdValueOnce();
  if (threshold < 0) {
    ReportThresholdUnanswered();
    return Participation::kUndecided;
  }
  if (policy.throttle < 1 || threshold < policy.throttle) {
    ReportAboveThreshold(DecisionMoment::kAtRecheck, policy.throttle, threshold);
    return Participation::kEnded;
  }
  return Participation::kContinues;
}

void GPFeedbackServiceDataSender::Run() {
  current_day_ = FormatNow("%Y-%m-%d");
  remembered_day_ = PreviousDay(current_day_);  // the first pass counts as a new day
  for (;;) {
    CleanUpOnNewDay();
    ProcessIntermediateFolder();
    SendDailySummaryFiles();
    CleanUpAndReport();
    Sleep(kCycleSleepMs);
    if (RecheckParticipation() == Participation::kEnded) {
      EndParticipation();
      return;
    }
    current_day_ = FormatNow("%Y-%m-%d");
  }
}

void GPFeedbackServiceDataSender::CleanUpOnNewDay() {
  if (current_day_ == remembered_day_)
    return;
  CleanUpAndReport();
  remembered_day_ = current_day_;
}

// Decodes the intermediate files of past days into daily summary files.
void GPFeedbackServiceDataSender::ProcessIntermediateFolder() {
  Analytics().ProcessIntermediateFolder();
  ReportProcessingPass(Analytics().processing_figures(), GetPlayerDataFolder("FeedbackData"));
}

// Uploads the daily summary files that are not marked sent yet.
void GPFeedbackServiceDataSender::SendDailySummaryFiles() {
  Analytics().SendDailySummaryFiles();
  ReportSendingPass(Analytics().sending_figures());
}

FeedbackAnalytics& GPFeedbackServiceDataSender::Analytics() {
  if (!analytics_)
    analytics_ = std::make_unique<FeedbackAnalytics>(MakeAnalyticsEnvironment());
  return *analytics_;
}

void GPFeedbackServiceDataSender::EndParticipation() {
  StopCollection();
  DeleteAllFeedbackData();
  ReportDataDeleted(GetPlayerDataFolder(""), DecisionMoment::kAtRecheck);
  if (const ServiceHost* host = FeedbackServiceHost())
    (void)host->Stop();
}
