#include "update/entry.h"

#include <memory>
#include <string>

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/windows.h"
#include "service/service_host.h"
#include "update/engine/update_mode.h"
#include "update/engine/update_run.h"
#include "update/engine/update_run_context.h"
#include "update/engine/update_state.h"
#include "update/task/update_task.h"

namespace {

std::u16string ResolveProgramPath(const WCHAR* program_name) {
  WCHAR buffer[MAX_PATH] = {};
  DWORD length = GetFullPathNameW(program_name, MAX_PATH, buffer, nullptr);
  if (length == 0 || length >= MAX_PATH)
    return {};
  return FromApi(buffer, length);
}

// The switch table: exact, case-sensitive comparison of the whole first argument, first match
// wins.
int DispatchSwitch(const std::u16string& argument, const ServiceHost& host) {
  if (argument == u"-install") {
    (void)host.Install();
  } else if (argument == u"-uninstall") {
    (void)host.Uninstall();
  } else if (argument == u"-deleteTask") {
    (void)DeleteUpdateState();
    (void)DeleteUpdateTask();
  } else if (argument == u"-createDefaultTask") {
    (void)host.CreateDefaultTask();
  } else if (argument == u"-setSilentAutoUpdate") {
    (void)SetUpdateMode(UpdateMode::Silent);
  } else if (argument == u"-setNotifyAutoUpdate") {
    (void)SetUpdateMode(UpdateMode::Notify);
  } else if (argument == u"-setDisableAutoUpdate") {
    (void)SetUpdateMode(UpdateMode::Disable);
  } else if (argument == u"-isSAUEnabled") {
    return IsSilentUpdateEnabled() ? kExitSilentUpdateEnabled : 0;
  } else if (argument == u"-disableAnalytics") {
    (void)SetAnalyticsDisabled("1");
  } else if (argument == u"-enableAnalytics") {
    (void)SetAnalyticsDisabled("0");
  }
  return 0;
}

// Started by the service control manager the dispatcher connects and the service performs one
// update run; started any other way (the scheduled task) it cannot, and the program asks the
// service control manager to start the service instead.
int RunServiceRole(const std::u16string& program_path, const ServiceHost& host) {
  if (CreateUpdateRunContext(program_path) == nullptr)
    return kExitOutOfMemory;
  bool dispatched = host.RunServiceDispatcher([] { RunUpdate(); });
  DestroyUpdateRunContext();
  if (!dispatched)
    (void)host.Start();
  return 0;
}

}  // namespace

int UpdateServiceMain(int argc, WCHAR** argv) {
  std::u16string program_path = ResolveProgramPath(argv[0]);
  WriteLog(LogLevel::kInfo, program_path);
  LogCode(LogLevel::kInfo, 1617);
  if (argc >= 2)
    WriteLog(LogLevel::kInfo, FromApi(argv[1]));
  std::unique_ptr<ServiceHost> host = NewUpdateServiceHost(program_path);
  if (!host) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1239);
    return kExitOutOfMemory;
  }
  int exit_code =
      argc < 2 ? RunServiceRole(program_path, *host) : DispatchSwitch(FromApi(argv[1]), *host);
  host.reset();
  return exit_code;
}
