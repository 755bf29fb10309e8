// service list | query NAME | config NAME | start NAME | stop NAME | delete NAME: the machine's
// services through the service control manager, as the "sc" tool of Windows shows them.
#include <iostream>

#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/error.h"
#include "platform/text.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

using platform::ToUtf16;
using platform::ToUtf8;

const char* StateName(DWORD state) {
  static const char* names[] = {"?",       "STOPPED",          "START_PENDING", "STOP_PENDING",
                                "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 ? names[state] : "?";
}

int Failure(const std::string& what) {
  std::cerr << "glint-machine: " << what << " failed with error " << GetLastError() << "\n";
  return 1;
}

// Runs `action` on the opened service; the handles are closed whatever happens.
int WithService(const std::string& name, DWORD access, int (*action)(SC_HANDLE)) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr)
    return Failure("OpenSCManager");
  SC_HANDLE service = OpenServiceW(scm, ToUtf16(name).c_str(), access);
  int result = service == nullptr ? Failure("OpenService " + name) : action(service);
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return result;
}

int Query(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS s{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                            &needed))
    return Failure("QueryServiceStatusEx");
  std::cout << "STATE              : " << s.dwCurrentState << "  " << StateName(s.dwCurrentState)
            << "\nCONTROLS_ACCEPTED  : 0x" << std::hex << s.dwControlsAccepted << std::dec
            << "\nWIN32_EXIT_CODE    : " << s.dwWin32ExitCode
            << "\nCHECKPOINT         : " << s.dwCheckPoint
            << "\nWAIT_HINT          : " << s.dwWaitHint
            << "\nPID                : " << s.dwProcessId << "\n";
  return 0;
}

int Start(SC_HANDLE service) {
  if (!StartServiceW(service, 0, nullptr))
    return Failure("StartService");
  return Query(service);
}

int Stop(SC_HANDLE service) {
  SERVICE_STATUS status{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &status))
    return Failure("ControlService");
  std::cout << "STATE              : " << status.dwCurrentState << "  "
            << StateName(status.dwCurrentState) << "\n";
  return 0;
}

int Delete(SC_HANDLE service) {
  if (!DeleteService(service))
    return Failure("DeleteService");
  std::cout << "marked for deletion\n";
  return 0;
}

int Config(const std::string& name) {
  DWORD error = 0;
  auto config = platform::services::LoadConfig(ToUtf16(name), error);
  if (!config) {
    SetLastError(error);
    return Failure("reading the configuration of " + name);
  }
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

int ServiceCommand(const Args& args) {
  if (args.empty() || args[0] == "list") {
    for (const auto& name : platform::services::ServiceNames()) {
      platform::services::ServicesLock lock;
      auto runtime = platform::services::LoadRuntime(name);
      std::cout << ToUtf8(name) << "  " << StateName(runtime.status.dwCurrentState) << "\n";
    }
    return 0;
  }
  if (args.size() != 2)
    return UsageError("usage: service [list] | query|config|start|stop|delete NAME");
  const std::string& verb = args[0];
  if (verb == "query")
    return WithService(args[1], SERVICE_QUERY_STATUS, Query);
  if (verb == "config")
    return Config(args[1]);
  if (verb == "start")
    return WithService(args[1], SERVICE_START | SERVICE_QUERY_STATUS, Start);
  if (verb == "stop")
    return WithService(args[1], SERVICE_STOP, Stop);
  if (verb == "delete")
    return WithService(args[1], DELETE, Delete);
  return UsageError("usage: service [list] | query|config|start|stop|delete NAME");
}

const bool registered = RegisterCommand(
    "service",
    {"service [list] | query|config|start|stop|delete NAME",
     "services of the machine (status, registration, start, stop control, deletion)",
     ServiceCommand});

}  // namespace
}  // namespace glint::tools
