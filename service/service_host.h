// The service host shared by both programs: the service identity of a process (binary path,
// service name, display name), its operations on the service control manager, the install and
// uninstall sequences, and the service side (dispatcher, ServiceMain, control handler, status
// reports). The update service logs every failure and milestone to the install log; the
// feedback service logs nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/windows.h"

// What differs between the two programs.
struct ServiceTraits {
  DWORD start_type = SERVICE_DEMAND_START;
  // Controls accepted in every state but start-pending.
  DWORD controls_accepted = SERVICE_ACCEPT_STOP;
  // Controls that stop the service (the handler reports stop-pending and signals the event).
  bool stop_on_preshutdown = false;
  // Install-log codes (the update service) or silence (the feedback service).
  bool logs = true;
  // Stop also succeeds when the control was refused but the returned status says stopped.
  bool stop_accepts_stopped = false;
  // ServiceMain runs the body right after the start-pending report; the body creates the stop
  // event and reports running and stopped itself.
  bool body_reports_state = false;
};

inline constexpr ServiceTraits kUpdateServiceTraits{};
inline constexpr ServiceTraits kFeedbackServiceTraits{
    SERVICE_AUTO_START, 15, true, false, true, true};

// The work of a service run, called on the ServiceMain thread. An empty body stands for a run
// that cannot happen (the update service's missing UpdateRunContext, logged as 1241).
using ServiceBody = std::function<void()>;

class ServiceHost {
 public:
  // The program-specific steps of the install sequences (the update service resets and deletes
  // its registry state and creates and deletes its scheduled task).
  struct Hooks {
    std::function<bool(const std::u16string& binary_path)> create_default_task;
    std::function<bool()> delete_task;
    std::function<bool()> delete_state;
  };

  ServiceHost(std::u16string binary_path,
              std::u16string service_name,
              std::u16string display_name,
              const ServiceTraits& traits = kUpdateServiceTraits,
              Hooks hooks = {});

  const std::u16string& binary_path() const { return binary_path_; }
  const std::u16string& service_name() const { return service_name_; }
  const std::u16string& display_name() const { return display_name_; }
  const ServiceTraits& traits() const { return traits_; }

  // Each opens the SCM and the service, does one thing, closes what it opened and returns
  // whether it succeeded (install-log codes 1219-1232, 1302-1304, 1427, 1603-1606).
  [[nodiscard]] bool Exists() const;
  [[nodiscard]] bool Create() const;
  [[nodiscard]] bool Start() const;
  // Sends the stop control and returns; never waits for the stopped state.
  [[nodiscard]] bool Stop() const;
  [[nodiscard]] bool Delete() const;
  [[nodiscard]] bool SetDescription() const;
  [[nodiscard]] bool Reconfigure() const;

  // The update service's "-install": stop and reconfigure an existing service (also when it was
  // not running, so that the registration takes the new binary path) or create it, then
  // CreateDefaultTask; the service is not started.
  [[nodiscard]] bool Install() const;
  // The update service's "-uninstall": delete the update state and the task, then stop and
  // delete the service when it exists.
  [[nodiscard]] bool Uninstall() const;
  // Resets the update state and creates the scheduled task for the binary path.
  [[nodiscard]] bool CreateDefaultTask() const;

  // Hands the calling thread to the control dispatcher (service role). True after the service
  // ran and stopped; false at once when the process was not started by the SCM (1063).
  [[nodiscard]] bool RunServiceDispatcher(ServiceBody body) const;

  // The image path as registered: the binary path, quoted when it contains a blank.
  std::u16string QuotedBinaryPath() const;
  // String resource 120, or "MISSING LOCALIZATION".
  static std::u16string Description();

 private:
  // Stop, also telling the error of a refused stop control (0 otherwise). With
  // `stopped_is_done`, a service that is not running is no error and logs none.
  [[nodiscard]] bool StopWithError(DWORD& error, bool stopped_is_done = false) const;

  std::u16string binary_path_;
  std::u16string service_name_;
  std::u16string display_name_;
  ServiceTraits traits_;
  Hooks hooks_;
};

// The service side, for a body that reports its own states (the feedback service) and for tests.
// Each report is filled and sent under one lock; after a STOPPED report nothing more is sent.
void ReportServiceStatus(DWORD state, DWORD wait_hint);
// The process-wide service stop event (null until ServiceMain or the body created it).
HANDLE ServiceStopEvent();
void SetServiceStopEvent(HANDLE event);

namespace glint::service {
// Forgets the process-wide service state (tests that run ServiceMain in-process more than once).
void ResetServiceStateForTesting();
// The service entry and the control handler, for tests that drive them in-process.
// Stop, shutdown (when the accepted controls include it) and, where the traits say so,
// pre-shutdown report stop-pending twice and signal the stop event; once the service has
// reported stopped, nothing more is reported.
void WINAPI ServiceMainEntry(DWORD argc, LPWSTR* argv);
void WINAPI ServiceControlHandler(DWORD control);
// Installs the host and body that ServiceMainEntry uses (RunServiceDispatcher does this).
void UseServiceHost(const ServiceHost* host, ServiceBody body);
}  // namespace glint::service
