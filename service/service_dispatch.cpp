// The service side: dispatcher, ServiceMain, control handler and status reports. The status
// record, status handle, checkpoint counter and stop event are process-wide and shared by the
// main (dispatcher) thread and the ServiceMain thread.
#include <mutex>

#include "common/install_log.h"
#include "platform/machine/fault_plan.h"
#include "service/service_host.h"

namespace {

struct ServiceState {
  // Held while a report is filled and sent, so that the handler's report and the service
  // thread's report never mix their fields.
  std::mutex report_lock;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  SERVICE_STATUS_HANDLE status_handle = nullptr;
  DWORD checkpoint = 1;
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

}  // namespace

void ReportServiceStatus(DWORD state, DWORD wait_hint) {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);
  s.status.dwCurrentState = state;
  s.status.dwWin32ExitCode = 0;
  s.status.dwWaitHint = wait_hint;
  s.status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : s.traits.controls_accepted;
  if (state == SERVICE_RUNNING || state == SERVICE_STOPPED)
    s.status.dwCheckPoint = 0;
  else
    s.status.dwCheckPoint = s.checkpoint++;
  (void)SetServiceStatus(s.status_handle, &s.status);  // the result is not used
}

HANDLE ServiceStopEvent() {
  return State().stop_event;
}

void SetServiceStopEvent(HANDLE event) {
  State().stop_event = event;
}

namespace glint::service {

void ResetServiceStateForTesting() {
  ServiceState& s = State();
  std::lock_guard lock(s.report_lock);
  s.status = {SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  s.status_handle = nullptr;
  s.checkpoint = 1;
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

void ServiceControlHandler(DWORD control) {
  ServiceState& s = State();
  if (Logs())
    LogCodeDetail(LogLevel::kInfo, 1622, LogNumber(control));
  bool stops = control == SERVICE_CONTROL_STOP ||
               (s.traits.stop_on_preshutdown && control == SERVICE_CONTROL_PRESHUTDOWN);
  if (!stops)
    return;
  ReportServiceStatus(SERVICE_STOP_PENDING, 0);
  if (Logs())
    LogCode(LogLevel::kInfo, 1623);
  if (s.stop_event != nullptr)
    SetEvent(s.stop_event);
  DWORD current;
  {
    std::lock_guard lock(s.report_lock);
    current = s.status.dwCurrentState;
  }
  ReportServiceStatus(current, 0);  // stop-pending again, with the next checkpoint
}

void ServiceMainEntry(DWORD, LPWSTR*) {
  ServiceState& s = State();
  const std::u16string name = s.host ? s.host->service_name() : std::u16string();
  s.status_handle = RegisterServiceCtrlHandlerW(name.c_str(), ServiceControlHandler);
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
  s.stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (s.stop_event == nullptr) {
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
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), glint::service::ServiceMainEntry},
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
