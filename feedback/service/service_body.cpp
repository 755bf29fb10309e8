#include "feedback/service/service_body.h"

#include <new>

#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/port_file.h"
#include "feedback/service/collection.h"
#include "feedback/service/event_reports.h"
#include "feedback/service/sending_gate.h"
#include "feedback/service/worker_threads.h"
#include "service/service_host.h"

namespace {

constexpr DWORD kUserWaitMs = 30000;
// Within the time Windows gives a service at shutdown (20 s by default).
constexpr DWORD kSendingEndWaitMs = 15000;

const ServiceHost* g_host = nullptr;

// Reports a final or running state with every field the body owns.
void Report(DWORD state) {
  ReportServiceStatus(state, 0);
}

// True once a user is logged on; false when a stop request ended the wait.
bool WaitForUser(HANDLE stop_event) {
  if (GetUserProfileFolder().empty())
    ReportWaitingForUser();
  while (GetUserProfileFolder().empty()) {
    if (WaitForSingleObject(stop_event, kUserWaitMs) == WAIT_OBJECT_0)
      return false;
  }
  return true;
}

}  // namespace

void SetFeedbackServiceHost(const ServiceHost* host) {
  g_host = host;
}

const ServiceHost* FeedbackServiceHost() {
  return g_host;
}

void RunFeedbackServiceBody() {
  HANDLE stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stop_event == nullptr) {
    ReportStopEventFailed(GetLastError());
    Report(SERVICE_STOPPED);
    return;
  }
  SetServiceStopEvent(stop_event);
  Report(SERVICE_RUNNING);
  ReportServiceStarted();
  if (WaitForUser(stop_event)) {
    // A port file left by an earlier run names a port nobody listens on any more.
    DeletePortFile();
    // Never freed: the worker threads may use it until the process ends.
    auto* manager = new (std::nothrow) ServiceThreadManager();
    if (manager != nullptr)
      (void)manager->RunStartSequence(stop_event);
    // A sending pass under way ends first: a summary uploaded but not yet marked sent would be
    // uploaded again by the next run. The wait is bounded, since a failing upload pauses for
    // minutes between its tries (a summary cut there was not accepted whole).
    (void)CloseSendingGate(kSendingEndWaitMs);
    // Every connection and file closed, with all that arrived on disk, before STOPPED: the
    // process may end right after that report (and "-install" deletes the data once it has).
    EndCollection();
    DeletePortFile();
  }
  ReportServiceStopped();
  Report(SERVICE_STOPPED);
}
