// service list | query NAME | config NAME | start NAME | stop NAME | delete NAME | shutdown: the
// machine's services through the service control manager, as the "sc" tool of Windows shows
// them, and the controls a system shutdown sends.
#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/error.h"
#include "platform/text.h"
#include "tools/cli/win_errors.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

using platform::ToUtf16;
using platform::ToUtf8;

// Shows and controls the machine's services. Query, start, stop and delete run as actions inside
// WithService, which opens the service with the rights the command asks for and closes the handles
// afterwards. Config, List and Shutdown use no handles and call the platform's service functions
// directly. States are printed through StateName, whose table is indexed by the Windows state
// codes 1 to 7, so 4 gives RUNNING; 0 and anything from 8 up give "?".
const char* StateName(DWORD state) {
  static const char* names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? names[state] : "?";
}

// Runs `action` on the opened service; the handles are closed whatever happens.
int WithService(const std::string& name, DWORD access, int (*action)(SC_HANDLE)) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr)
    return ErrorFailure("OpenSCManager", GetLastError());
  SC_HANDLE service = OpenServiceW(scm, ToUtf16(name).c_str(), access);
  // The last error is read before any handle is closed, since closing may change it. The result is
  // kept in a variable so that success and failure both pass through the clean-up below.
  int result =
      service == nullptr ? ErrorFailure("OpenService " + name, GetLastError()) : action(service);
  // The service handle is null when the open failed; the manager handle is valid from here on and
  // needs no test.
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return result;
}

// Needs a handle opened with SERVICE_QUERY_STATUS. Start calls it too, so that right must be in
// its access mask as well.
int Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                            &needed))
    return ErrorFailure("QueryServiceStatusEx", GetLastError());
  // std::hex stays in force on the stream until std::dec undoes it; without that, exit code 1066
  // would print as 42a.
  std::cout << "STATE              : " << s.dwCurrentState << "  " << StateName(s.dwCurrentState)
            << "\nCONTROLS_ACCEPTED  : 0x" << std::hex << s.dwControlsAccepted << std::dec
            << "\nWIN32_EXIT_CODE    : " << s.dwWin32ExitCode
            << "\nCHECKPOINT         : " << s.dwCheckPoint
            << "\nWAIT_HINT          : " << s.dwWaitHint
            << "\nPID                : " << s.dwProcessId << "\n";
  return 0;
}

// StartServiceW does not wait for the service to be running, so the status printed next may still
// say START_PENDING. The exit code tells that the start was accepted and the status read, not that
// RUNNING was reached.
int Start(SC_HANDLE service) {
  if (!StartServiceW(service, 0, nullptr))
    return ErrorFailure("StartService", GetLastError());
  return Query(service);
}

// Prints the state that came back with the control, often STOP_PENDING, and does not wait for
// STOPPED. The handle is opened with SERVICE_STOP alone, so calling Query on it would lack the
// right to read the status.
int Stop(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
    return ErrorFailure("ControlService", GetLastError());
  std::cout << "STATE              : " << status.dwCurrentState << "  "
            << StateName(status.dwCurrentState) << "\n";
  return 0;
}

// DeleteService only marks the service; Windows removes it once it has stopped and its open
// handles are closed, which is why the message says no more than that.
int Delete(SC_HANDLE service) {
  if (!DeleteService(service))
    return ErrorFailure("DeleteService", GetLastError());
  std::cout << "marked for deletion\n";
  return 0;
}

// Reads the stored registration by name, so a service need not be running. The type prints in hex,
// while start type and error control are plain numbers; a missing description prints as empty
// text.
int Config(const std::string& name) {
  DWORD error = 0;
  auto config = platform::services::LoadConfig(ToUtf16(name), error);
  if (!config)
    return ErrorFailure("reading the configuration of " + name, error);
  std::cout << "SERVICE_NAME       : " << ToUtf8(config->name) << "\nTYPE               : 0x"
            << std::hex << config->type << std::dec << "\nSTART_TYPE         : " << config->start
            << "\nERROR_CONTROL      : " << config->error_control
            << "\nBINARY_PATH_NAME   : " << ToUtf8(config->image_path)
            << "\nDISPLAY_NAME       : " << ToUtf8(config->display_name)
            << "\nSERVICE_START_NAME : " << ToUtf8(config->object_name)
            << "\nDESCRIPTION        : " << ToUtf8(config->description.value_or(u""))
            << (config->marked_for_delete ? "\n(marked for deletion)" : "") << "\n";
  return 0;
}

int List() {
  for (const auto& name : platform::services::ServiceNames()) {
    // The lock covers the loading of one service's state and is released at the end of each pass,
    // so others can get in between. The lines may therefore show slightly different moments.
    platform::services::ServicesLock lock;
    auto runtime = platform::services::LoadRuntime(name);
    std::cout << ToUtf8(name) << "  " << StateName(runtime.status.dwCurrentState) << "\n";
  }
  return 0;
}

// What a system shutdown does to services, through the machine's own sequence: one line per
// control sent.
int Shutdown() {
  bool all_answered = true;
  // The callback runs once per control sent, so a service that gets both controls has two lines.
  // It returns nothing: a failed control is printed and turns the exit code to 1, but cannot stop
  // the sequence from here.
  platform::SendSystemShutdownControls([&](const platform::ShutdownControlReport& report) {
    std::cout << ToUtf8(report.service) << ": "
              << (report.control == SERVICE_CONTROL_PRESHUTDOWN ? "PRESHUTDOWN" : "SHUTDOWN")
              << " ";
    if (report.error != 0) {
      all_answered = false;
      std::cout << "failed with " << cli::DescribeError(report.error) << "\n";
    } else {
      std::cout << "answered, " << StateName(report.status.dwCurrentState) << "\n";
    }
  });
  return all_answered ? 0 : 1;
}

const bool registered = RegisterCommands(20, [](CommandSet& set) {
  auto* service = set.Add(&set.app(), "service",
                          "services of the machine (status, registration, start, stop control, "
                          "deletion, shutdown)");
  set.Handle(service, List);
  set.Handle(set.Add(service, "list", "every service and its state"), List);
  // One string serves the verbs that take a NAME; the handlers hold copies of the pointer.
  auto name = std::make_shared<std::string>();
  // Captures by reference because it is called only while the commands are being registered; the
  // handlers outlive this function and capture by value instead.
  auto with_name = [&](const char* verb, const char* summary) {
    auto* command = set.Add(service, verb, summary);
    command->add_option("NAME", *name, "the service name")->required();
    return command;
  };
  set.Handle(with_name("query", "the status, as sc query shows it"),
             [=] { return WithService(*name, SERVICE_QUERY_STATUS, Query); });
  set.Handle(with_name("config", "the registration, as sc qc shows it"),
             [=] { return Config(*name); });
  set.Handle(with_name("start", "start the service"),
             [=] { return WithService(*name, SERVICE_START | SERVICE_QUERY_STATUS, Start); });
  set.Handle(with_name("stop", "send the stop control"),
             [=] { return WithService(*name, SERVICE_STOP, Stop); });
  // DELETE is the standard access right that DeleteService requires on the handle.
  set.Handle(with_name("delete", "mark the service for deletion"),
             [=] { return WithService(*name, DELETE, Delete); });
  set.Handle(set.Add(service, "shutdown",
                     "send the pre-shutdown and shutdown controls as a system shutdown does"),
             Shutdown);
});

}  // namespace
}  // namespace glint::tools
