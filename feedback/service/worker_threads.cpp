#include "feedback/service/worker_threads.h"

#include <new>

#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/participation.h"
#include "feedback/service/event_reports.h"
#include "feedback/service/sender_cycle.h"

namespace {

constexpr DWORD kThresholdPollMs = 3000;

DWORD WINAPI CommonStartRoutine(LPVOID parameter) {
  auto* thread = static_cast<ServiceThread*>(parameter);
  thread->entry(thread->argument);
  return 0;
}

DWORD WINAPI ThresholdGetterThread(LPVOID) {
  (void)FetchThresholdValue();
  return 0;
}

// Whether a reading of the policy file lets this machine take part. A readable file that
// refuses also deletes what was collected, as a re-check would; an unreadable one decides
// nothing and deletes nothing.
bool PolicyAllows(const ParticipationPolicy& policy) {
  ReportPolicyRefusal(policy, DecisionMoment::kAtStart);
  if (!policy.readable)
    return false;
  if (policy.disabled || !policy.consent) {
    DeleteAllFeedbackData();
    return false;
  }
  return true;
}

}  // namespace

ServiceThread* StartServiceThread(DWORD(WINAPI* entry)(LPVOID), const char* name) {
  auto* thread = new (std::nothrow) ServiceThread();
  if (thread == nullptr)
    return nullptr;
  thread->entry = entry;
  thread->name = name;
  thread->handle = CreateThread(nullptr, 0, CommonStartRoutine, thread, 0, &thread->thread_id);
  return thread;
}

bool ServiceThreadManager::Participates(HANDLE stop_event) {
  if (!PolicyAllows(ReadParticipationPolicy()))
    return false;
  threshold_getter_ = StartServiceThread(ThresholdGetterThread, "ThresholdValueGetterThread");
  // Waits for an answer, not for a value other than -1: a body that is not a threshold file
  // gives -1 and decides like any negative value.
  while (!ThresholdAnswerArrived()) {
    if (WaitForSingleObject(stop_event, kThresholdPollMs) == WAIT_OBJECT_0)
      return false;
  }
  int threshold = SharedThresholdValue();
  // Consent is read again now, so that the workers never start on a stale answer.
  ParticipationPolicy policy = ReadParticipationPolicy();
  if (!PolicyAllows(policy))
    return false;
  if (threshold < 0 || policy.throttle < 1 || policy.throttle > threshold) {
    ReportAboveThreshold(DecisionMoment::kAtStart, policy.throttle, threshold);
    DeleteAllFeedbackData();
    return false;
  }
  ReportParticipates(policy.throttle, threshold, GetPlayerDataFolder(""));
  return true;
}

int ServiceThreadManager::RunStartSequence(HANDLE stop_event) {
  if (!Participates(stop_event))
    return 1;
  if (!CreateFeedbackFolders()) {
    DWORD error = GetLastError();
    ReportFoldersFailed(GetUserProfileFolder(), error);
    return 1;
  }
  receiver_ = StartServiceThread(DataReceiverThread, "DataReceiverThread");
  sender_ = StartServiceThread(DataSenderThread, "DataSenderThread");
  WaitForSingleObject(stop_event, INFINITE);
  return 0;
}
