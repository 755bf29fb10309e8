#include "feedback/service/sender_cycle.h"

#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/log_text_caps.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/participation.h"
#include "feedback/service/analytics_wiring.h"
#include "feedback/service/collection.h"
#include "feedback/service/event_reports.h"
#include "feedback/service/sending_gate.h"
#include "feedback/service/service_body.h"
#include "service/service_host.h"

namespace {

constexpr DWORD kCycleSleepMs = 7200000;  // 2 hours

// The storage clean-up, with the daily summaries that retention deleted reported.
void CleanUpAndReport() {
  std::size_t before = ListDailySummaryFiles().size();
  CleanUpFeedbackData();
  std::size_t after = ListDailySummaryFiles().size();
  ReportRetention(before > after ? before - after : 0);
}

}  // namespace

DWORD WINAPI DataReceiverThread(LPVOID) {
  RunCollection();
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
  ThresholdAnswer threshold = FetchThresholdSeries();
  if (!threshold.answered) {
    ReportThresholdUnanswered();
    return Participation::kUndecided;
  }
  // An answer decides, whatever it says: a negative value and a body that is not a threshold
  // file (-1) end participation as a value below the ticket does.
  if (threshold.value < 0 || policy.throttle < 1 || threshold.value < policy.throttle) {
    ReportAboveThreshold(DecisionMoment::kAtRecheck, policy.throttle, threshold.value);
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
  // What the log-text caps dropped in this pass, in one line.
  if (std::string line = LogTextDropsLine(TakeLogTextDrops()); !line.empty())
    WriteTrace(line);
  ReportProcessingPass(Analytics().processing_figures(), GetPlayerDataFolder("FeedbackData"));
}

// Uploads the daily summary files that are not marked sent yet.
void GPFeedbackServiceDataSender::SendDailySummaryFiles() {
  if (!BeginSendingPass())
    return;  // the service is stopping
  Analytics().SendDailySummaryFiles();
  EndSendingPass();
  ReportSendingPass(Analytics().sending_figures());
}

FeedbackAnalytics& GPFeedbackServiceDataSender::Analytics() {
  if (!analytics_)
    analytics_ = std::make_unique<FeedbackAnalytics>(MakeAnalyticsEnvironment());
  return *analytics_;
}

void GPFeedbackServiceDataSender::EndParticipation() {
  // Collection ends first (listener, connections and files closed), so that nothing is written
  // into the tree while it is deleted.
  EndCollection();
  DeleteAllFeedbackData();
  ReportDataDeleted(GetPlayerDataFolder(""), DecisionMoment::kAtRecheck);
  if (const ServiceHost* host = FeedbackServiceHost())
    (void)host->Stop();
}
