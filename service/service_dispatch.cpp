// The service side: dispatcher, ServiceMain, control handler and status reports. The status
// record, status handle, checkpoint counter and stop event are process-wide and shared by the
// main (dispatcher) thread and the ServiceMain thread.
#include <mutex>

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/allocation_faults.h"
#include "service/service_host.h"

namespace {

struct ServiceState {
  // Held while a report is filled and sent, so that the handler's report and the service
  // thread's report never mix their fields.
  std::mutex report_lock;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  DWORD checkpoint = 1;
  // Set by the STOPPED report: after it the SCM may already have let the process go, so no
  // further report is sent.
  bool stopped_reported = false;
  HANDLE stop_event = nullptr;
  const ServiceHost* host = nullptr;
  ServiceBody body;
  ServiceTraits traits;
};

ServiceState& State() {
  static auto* state = new ServiceState();
  return *state;
}

bool Logs() {
  return State().traits.logs;
}

// Fills and sends one report; the caller holds the report lock.
void ReportLocked(ServiceState& s, DWORD state, DWORD wait_hint) {
  if (s.stopped_reported)
    return;
  s.status.dwCurrentState = state;
  s.status.dwWin32ExitCode = 0;
  s.status.dwWaitHint = wait_hint;
  s.status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : s.traits.controls_accepted;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    s.status.dwCheckPoint = 0;
  else
    s.status.dwCheckPoint = s.checkpoint++;
  if (state == SERVICE_STOPPED)
    s.stopped_reported = true;
  (void)SetServiceStatus(s.status_handle, &s.status);  // the result is not used
}

// The controls that stop the service: stop always; shutdown when the service accepts it (the
// system is going down and will not wait for a service that ignores it); pre-shutdown where the
// traits say so.
bool StopsService(const ServiceTraits& traits, DWORD control) {
  return control == SERVICE_CONTROL_STOP ||
         (control == SERVICE_CONTROL_SHUTDOWN &&
          (traits.controls_accepted & SERVICE_ACCEPT_SHUTDOWN) != 0) ||
         (control == SERVICE_CONTROL_PRESHUTDOWN && traits.stop_on_preshutdown);
}

}  // namespace

void ReportServiceStatus(DWORD state, DWORD wait_hint) {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);
  ReportLocked(s, state, wait_hint);
}

HANDLE ServiceStopEvent() {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);
  return s.stop_event;
}

void SetServiceStopEvent(HANDLE event) {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);  // the handler reads it under this lock
  s.stop_event = event;
}

namespace glint::service {

void ResetServiceStateForTesting() {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);
  s.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  s.status_handle = nullptr;
  s.checkpoint = 1;
  s.stopped_reported = false;
  s.stop_event = nullptr;
  s.host = nullptr;
  s.body = nullptr;
}

void UseServiceHost(const ServiceHost* host, ServiceBody body) {
  ServiceState& s = State();
  s.host = host;
  if (host != nullptr)
    s.traits = host->traits();
  s.body = std::move(body);
}

void WINAPI ServiceControlHandler(DWORD control) {
  ServiceState& s = State();
  if (Logs())
    LogCodeDetail(LogLevel::kInfo, 1622, LogNumber(control));
  if (!StopsService(s.traits, control))
    return;
  // Decided and reported under the one lock: a run that ends at this moment reports stopped
  // either before (then this request changes nothing) or after both stop-pending reports.
  std::lock_guard lock(s.report_lock);
  if (s.stopped_reported)
    return;
  ReportLocked(s, SERVICE_STOP_PENDING, 0);
  if (Logs())
    LogCode(LogLevel::kInfo, 1623);
  if (s.stop_event != nullptr)
    SetEvent(s.stop_event);
  ReportLocked(s, s.status.dwCurrentState, 0);  // stop-pending again, with the next checkpoint
}

void WINAPI ServiceMainEntry(DWORD, LPWSTR*) {
  ServiceState& s = State();
  {
    std::lock_guard lock(s.report_lock);
    s.stopped_reported = false;  // a new run of the service
  }
  const std::u16string name = s.host ? s.host->service_name() : std::u16string();
  s.status_handle = RegisterServiceCtrlHandlerW(ApiText(name), ServiceControlHandler);
  if (s.status_handle == nullptr) {
    if (Logs())
      LogLastError(1240);
    return;  // no status is reported
  }
  s.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.status.dwServiceSpecificExitCode = 0;
  ReportServiceStatus(SERVICE_START_PENDING, 3000);
  if (s.traits.body_reports_state) {
    if (s.body)
      s.body();
    return;
  }
  SetServiceStopEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (ServiceStopEvent() == nullptr) {
    ReportServiceStatus(SERVICE_STOPPED, 0);
    return;
  }
  ReportServiceStatus(SERVICE_RUNNING, 0);
  // The run does not watch the stop event: a stop request only changes the reported state.
  if (s.body)
    s.body();
  else if (Logs())
    LogLastError(1241);
  ReportServiceStatus(SERVICE_STOPPED, 0);
}

}  // namespace glint::service

bool ServiceHost::RunServiceDispatcher(ServiceBody body) const {
  glint::service::UseServiceHost(this, std::move(body));
  if (traits_.logs)
    LogCode(LogLevel::kInfo, 1618);
  if (glint::machine::AllocationFails("ServiceTable")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    if (traits_.logs)
      LogLastError(1451);
    return false;
  }
  std::u16string name = service_name_;
  SERVICE_TABLE_ENTRYW table[] = {{ApiBuffer(name), glint::service::ServiceMainEntry},
                                  {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    if (traits_.logs)
      LogCodeError(LogLevel::kInfo, 1619, GetLastError());
    return false;
  }
  if (traits_.logs)
    LogCode(LogLevel::kInfo, 1620);
  return true;
}
