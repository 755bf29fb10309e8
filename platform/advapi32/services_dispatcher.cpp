// The service process's side: the control dispatcher, handler registration and status reports.
// The dispatcher thread watches the service's runtime record for queued controls and runs the
// handler on itself, one control at a time, as the Windows dispatcher does.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/advapi32/services_internal.h"
#include "platform/advapi32/services_watch.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/process.h"
#include "platform/machine/fault_plan.h"
#include "platform/text.h"

namespace glint::platform::services {
namespace {

struct DispatcherState {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stopped = false;
  std::u16string name;  // the SCM's name of this service
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  LPVOID context = nullptr;
  std::unique_ptr<RuntimeWatch> watch;  // set before the dispatcher loop starts, kept to the end
};

DispatcherState& State() {
  static auto* state = new DispatcherState();
  return *state;
}

// The status handle: the address of the state, never null.
SERVICE_STATUS_HANDLE StatusHandle() {
  return reinterpret_cast<SERVICE_STATUS_HANDLE>(&State());
}

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// Claims the start that the SCM prepared for this process; false (1063) when there is none.
bool Connect(const std::u16string& name, const std::string& token) {
  ServicesLock lock;
  Runtime runtime = LoadRuntime(name);
  if (token.empty() || runtime.token != token || runtime.connected)
    return false;
  runtime.connected = true;
  runtime.pid = static_cast<int>(::getpid());
  runtime.start_ticks = HostProcessStartTicks(runtime.pid);
  SaveRuntime(name, runtime);
  return true;
}

void MarkMainThread(const std::u16string& name) {
  ServicesLock lock;
  Runtime runtime = LoadRuntime(name);
  runtime.main_thread = true;
  SaveRuntime(name, runtime);
}

void RunHandler(DWORD control) {
  DispatcherState& state = State();
  LPHANDLER_FUNCTION handler;
  LPHANDLER_FUNCTION_EX handler_ex;
  LPVOID context;
  {
    std::lock_guard lock(state.mutex);
    handler = state.handler;
    handler_ex = state.handler_ex;
    context = state.context;
  }
  if (handler_ex != nullptr)
    handler_ex(control, 0, nullptr, context);
  else if (handler != nullptr)
    handler(control);
}

// One pass of the dispatcher loop: runs a queued control, if any.
void ServeControls(const std::u16string& name, std::uint64_t& handled) {
  Runtime runtime;
  {
    ServicesLock lock;
    runtime = LoadRuntime(name);
  }
  if (runtime.control_seq <= handled)
    return;
  handled = runtime.control_seq;
  RunHandler(runtime.pending_control);
  ServicesLock lock;
  runtime = LoadRuntime(name);
  runtime.reply_seq = handled;
  SaveRuntime(name, runtime);
}

}  // namespace
}  // namespace glint::platform::services

using namespace glint::platform;
using namespace glint::platform::services;

BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table) {
  if (auto error = glint::machine::CheckFault("StartServiceCtrlDispatcherW", std::string_view()))
    return Fail(*error);
  if (table == nullptr || table[0].lpServiceName == nullptr || table[0].lpServiceProc == nullptr)
    return Fail(ERROR_INVALID_PARAMETER);
  DispatcherState& state = State();
  {
    std::lock_guard lock(state.mutex);
    if (state.started)
      return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  const char* name_variable = std::getenv(kServiceNameVariable);
  const char* token_variable = std::getenv(kServiceTokenVariable);
  std::u16string name = name_variable ? ToUtf16(name_variable) : std::u16string();
  if (name.empty() || !Connect(name, token_variable ? token_variable : ""))
    return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard lock(state.mutex);
    state.started = true;
    state.name = name;
  }
  // The start is acknowledged before ServiceMain runs, as StartService returns once the
  // dispatcher has taken the start: a ServiceMain that ends the process at once must not turn a
  // start that happened into a failed one.
  MarkMainThread(name);
  // ServiceMain(argc = 1, argv[0] = the service name) on a thread of its own.
  std::u16string argument = table[0].lpServiceName;
  auto main = table[0].lpServiceProc;
  std::thread([main, argument]() mutable {
    LPWSTR argv[] = {argument.data(), nullptr};
    main(1, argv);
  }).detach();
  std::uint64_t handled = 0;
  // The loop sleeps until the state folder changes (a control is queued by rewriting the
  // service's record there) or the service reports STOPPED; the timeout only guards against a
  // change the host did not report (the folder replaced). One wake a second costs an idle
  // service nothing measurable, and bounds how late a control can be if a change goes unseen.
  // Without a host watch it polls every 10 ms.
  RuntimeWatch* watch = nullptr;
  {
    std::lock_guard lock(state.mutex);
    state.watch = std::make_unique<RuntimeWatch>(StateFolder());
    watch = state.watch.get();
  }
  while (true) {
    {
      std::lock_guard lock(state.mutex);
      if (state.stopped)
        break;
    }
    ServeControls(name, handled);
    watch->Wait(std::chrono::seconds(1), std::chrono::milliseconds(10));
  }
  return TRUE;
}

static SERVICE_STATUS_HANDLE RegisterHandler(LPHANDLER_FUNCTION handler,
                                             LPHANDLER_FUNCTION_EX handler_ex,
                                             LPVOID context) {
  if (auto error = glint::machine::CheckFault("RegisterServiceCtrlHandlerW", std::string_view())) {
    SetLastError(*error);
    return nullptr;
  }
  DispatcherState& state = State();
  std::lock_guard lock(state.mutex);
  if (!state.started) {
    SetLastError(ERROR_SERVICE_NOT_IN_EXE);
    return nullptr;
  }
  state.handler = handler;
  state.handler_ex = handler_ex;
  state.context = context;
  return StatusHandle();
}

// For a service of its own process the name is not checked, as on Windows.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR, LPHANDLER_FUNCTION handler) {
  return RegisterHandler(handler, nullptr, nullptr);
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context) {
  return RegisterHandler(nullptr, handler, context);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
  if (auto error = glint::machine::CheckFault("SetServiceStatus", std::string_view()))
    return Fail(*error);
  DispatcherState& state = State();
  std::u16string name;
  {
    std::lock_guard lock(state.mutex);
    if (handle != StatusHandle() || !state.started)
      return Fail(ERROR_INVALID_HANDLE);
    name = state.name;
  }
  if (status == nullptr)
    return Fail(ERROR_INVALID_ADDRESS);
  if (status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    return Fail(ERROR_INVALID_DATA);
  {
    ServicesLock lock;
    Runtime runtime = LoadRuntime(name);
    runtime.status = *status;  // stored as reported
    SaveRuntime(name, runtime);
    AppendHistory(name, *status);
    if (status->dwCurrentState == SERVICE_STOPPED)
      RemoveIfUnreferenced(name);  // a service marked for deletion goes once it stops
  }
  if (status->dwCurrentState == SERVICE_STOPPED) {
    std::lock_guard lock(state.mutex);
    state.stopped = true;
    state.changed.notify_all();
    if (state.watch)
      state.watch->Wake();
  }
  return TRUE;
}
