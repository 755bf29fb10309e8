#include "feedback/service/feedback_install.h"

#include <cstdio>
#include <string>

#include "common/api_text.h"
#include "common/policy_file.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/participation.h"
#include "feedback/service/event_source_registration.h"
#include "feedback/service/service_process.h"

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

namespace {

// Stops the service and waits until its process has ended, not only until it reports
// SERVICE_STOPPED: a process that is still running could write into the tree being deleted.
bool StopAndWaitForProcessEnd(const ServiceHost& host) {
  ServiceProcess process(host.service_name());
  bool stopped = host.Stop();
  if (process.held())
    (void)process.WaitForEnd(kProcessEndWaitMs);
  else
    (void)WaitForServiceStopped(host, kProcessEndWaitMs);
  return stopped;
}

// The install's one word to whoever ran it: a service has no console, but "-install" does.
void SayInstallFailure(const char* what) {
  DWORD error = GetLastError();
  std::fprintf(stderr, "GlintPlayerFeedbackService -install: %s (error %lu)\n", what,
               static_cast<unsigned long>(error));
}

}  // namespace

bool InstallFeedbackService(const ServiceHost& host) {
  if (host.Exists()) {
    bool stopped = StopAndWaitForProcessEnd(host);
    DeleteFeedbackDataOfEveryProfile();
    if (!host.Reconfigure() || !stopped) {
      SayInstallFailure("could not stop and reconfigure the installed service");
      return false;
    }
  } else if (!host.Create()) {
    SayInstallFailure("could not register the service");
    return false;
  }
  // Without it the records are still written; a viewer only lacks their texts.
  (void)RegisterFeedbackEventSource(host.binary_path());
  bool consent = WriteAnalyticsSetting(AnalyticsSetting::kConsentOn);
  bool ticket = WriteAnalyticsSetting(AnalyticsSetting::kDrawThrottle);
  if (!consent || !ticket) {
    SayInstallFailure(("could not record consent and the sampling ticket in the policy file " +
                       std::string(PolicyFilePath().view()))
                          .c_str());
  }
  return consent && ticket;
}

bool UninstallFeedbackService(const ServiceHost& host) {
  if (!host.Exists())
    return true;
  (void)StopAndWaitForProcessEnd(host);
  bool deleted = host.Delete();
  (void)RemoveFeedbackEventSource();
  (void)WriteAnalyticsSetting(AnalyticsSetting::kConsentOff);
  (void)WriteAnalyticsSetting(AnalyticsSetting::kThrottleOff);
  (void)WriteAnalyticsSetting(AnalyticsSetting::kAnalyticsNotDisabled);
  DeleteFeedbackDataOfEveryProfile();
  return deleted;
}
