#include "feedback/service/feedback_install.h"

#include "common/api_text.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/participation.h"
#include "feedback/service/event_source_registration.h"

namespace {

constexpr DWORD kProcessEndWaitMs = 30000;
constexpr DWORD kPollMs = 100;

}  // namespace

bool WaitForServiceStopped(const ServiceHost& host, DWORD milliseconds) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr)
    return false;
  SC_HANDLE service = OpenServiceW(scm, ApiText(host.service_name()), SERVICE_QUERY_STATUS);
  bool stopped = service == nullptr;  // no service, nothing to wait for
  for (DWORD waited = 0; !stopped; waited += kPollMs) {
    SERVICE_STATUS status{};
    stopped = !QueryServiceStatus(service, &status) || status.dwCurrentState == SERVICE_STOPPED;
    if (stopped || waited >= milliseconds)
      break;
    Sleep(kPollMs);
  }
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return stopped;
}

bool InstallFeedbackService(const ServiceHost& host) {
  if (host.Exists()) {
    bool stopped = host.Stop();
    // A service that is still running would go on writing into the tree being deleted.
    (void)WaitForServiceStopped(host, kProcessEndWaitMs);
    DeleteFeedbackDataOfEveryProfile();
    if (!host.Reconfigure() || !stopped)
      return false;
  } else if (!host.Create()) {
    return false;
  }
  // Without it the records are still written; a viewer only lacks their texts.
  (void)RegisterFeedbackEventSource(host.binary_path());
  bool consent = WriteAnalyticsSetting(AnalyticsSetting::kConsentOn);
  bool ticket = WriteAnalyticsSetting(AnalyticsSetting::kDrawThrottle);
  return consent && ticket;
}

bool UninstallFeedbackService(const ServiceHost& host) {
  if (!host.Exists())
    return true;
  (void)host.Stop();
  (void)WaitForServiceStopped(host, kProcessEndWaitMs);
  bool deleted = host.Delete();
  (void)RemoveFeedbackEventSource();
  (void)WriteAnalyticsSetting(AnalyticsSetting::kConsentOff);
  (void)WriteAnalyticsSetting(AnalyticsSetting::kThrottleOff);
  (void)WriteAnalyticsSetting(AnalyticsSetting::kAnalyticsNotDisabled);
  DeleteFeedbackDataOfEveryProfile();
  return deleted;
}
