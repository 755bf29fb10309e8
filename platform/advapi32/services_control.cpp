// Starting services and sending them controls (StartServiceW, ControlService).
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

#include "platform/advapi32/registry.h"
#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/paths.h"
#include "platform/kernel32/process.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/text.h"

namespace glint::platform::services {

namespace {

using Clock = std::chrono::steady_clock;

// Returns false so that functions giving bool or BOOL can set the last error and leave in one
// statement.
bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

}  // namespace

// services.exe hands its own environment down.
std::vector<std::pair<std::u16string, std::u16string>> LocalSystemEnvironment() {
  // A fixed list that takes nothing from the calling process, so the values are the same whoever
  // starts the service.
  return {{u"ALLUSERSPROFILE", u"C:\\ProgramData"},
          {u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
          {u"PATH", u"C:\\Windows\\system32;C:\\Windows"},
          {u"ProgramData", u"C:\\ProgramData"},
          {u"ProgramFiles", u"C:\\Program Files"},
          {u"SystemDrive", u"C:"},
          {u"SystemRoot", u"C:\\Windows"},
          {u"TEMP", u"C:\\Windows\\TEMP"},
          {u"TMP", u"C:\\Windows\\TEMP"},
          {u"USERNAME", u"SYSTEM"},
          {u"USERPROFILE", u"C:\\Windows\\system32\\config\\systemprofile"},
          {u"windir", u"C:\\Windows"}};
}

namespace {

// The dispatcher wait: HKLM\SYSTEM\CurrentControlSet\Control\ServicesPipeTimeout (ms), 30 s
// by default. Real time, not emulated time: it guards a process start on the host.
std::chrono::milliseconds PipeTimeout() {
  HKEY key = nullptr;
  DWORD value = 30000, size = sizeof(value), type = 0;
  // The 64-bit view is asked for explicitly, so a 32-bit caller reads the same key as a 64-bit
  // one.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0,
                    KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS) {
    DWORD data = 0;
    // Read into a separate variable, so that a missing value, one of another type or size, or a
    // zero leaves the 30000 ms default in place.
    if (RegQueryValueExW(key, u"ServicesPipeTimeout", nullptr, &type,
                         reinterpret_cast<BYTE*>(&data), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && data > 0)
      value = data;
    RegCloseKey(key);
  }
  return std::chrono::milliseconds(value);
}

std::string NewToken() {
  unsigned char bytes[16] = {};
  (void)!getrandom(bytes, sizeof(bytes), 0);
  static const char* digits = "0123456789abcdef";
  std::string token;
  // Two hex digits per byte, high half first: A7 becomes "a7", and 16 bytes make a token of 32
  // characters.
  for (unsigned char b : bytes) {
    token += digits[b >> 4];
    token += digits[b & 15];
  }
  return token;
}

std::u16string Expand(const std::u16string& text) {
  // The first call only asks for the length, which counts the terminating null. A four-character
  // result reports 5, and the resize below cuts the string back to 4.
  DWORD size = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (size == 0)
    return text;
  std::u16string out(size, u'\0');
  size = ExpandEnvironmentStringsW(text.c_str(), out.data(), size);
  out.resize(size > 0 ? size - 1 : 0);
  return out;
}

// [services] output_limit_kb, at least 4 KiB (a drain writes in pieces of that size).
std::uint64_t OutputLimitBytes() {
  long long kib = machine::ProfileInt("services", "output_limit_kb", kDefaultOutputLimitKib);
  // A setting of 1, or a negative one, is raised to 4 and gives 4096 bytes; the check comes before
  // the cast, which would turn a negative number into a huge limit.
  return static_cast<std::uint64_t>(kib < 4 ? 4 : kib) * 1024;
}

// Builds the launch of a service's image; false with the Windows error when it cannot run.
bool PrepareLaunch(const Config& config,
                   const std::string& token,
                   HostLaunch& launch,
                   DWORD& error) {
  launch.arguments = SplitCommandLine(Expand(config.image_path));
  std::u16string program = launch.arguments[0];
  // A program without a drive letter is looked for in system32: svc.exe becomes
  // C:\Windows\system32\svc.exe. The argument list keeps the name as it was written.
  if (program.size() < 3 || program[1] != u':')
    program = u"C:\\Windows\\system32\\" + program;
  auto host = machine::MapToHost(program, false, error);
  if (!host || !PrepareProgramFile(*host, error))
    return false;
  launch.program = *host;
  launch.environment = LocalSystemEnvironment();
  launch.current_directory = u"C:\\Windows\\system32";
  launch.host_directory = machine::MapToHost(u"C:\\Windows\\System32", false, error).value_or("/");
  // The new process gets its service name and token through these host variables; the same token
  // is stored in the runtime record, which ties the process to this one launch.
  launch.extra_host_variables = {{kServiceNameVariable, ToUtf8(config.name)},
                                 {kServiceTokenVariable, token}};
  // A service has no console: its output goes nowhere, as on Windows, unless the machine keeps it
  // for debugging ([services] output = file), in a file held under a bound.
  if (machine::ProfileString("services", "output", "none") == "file") {
    launch.output_file = LogFile(config.name);
    launch.output_limit = OutputLimitBytes();
  }
  launch.daemon = true;
  return true;
}

// Starts the process under the services lock; returns the token its dispatcher must present.
bool LaunchService(const std::u16string& name, std::string& token) {
  // Held until the function returns, so the running check, the new record and the launch are one
  // step for others who take this lock, and two callers cannot both start the service.
  ServicesLock lock;
  DWORD error = 0;
  auto config = LoadConfig(name, error);
  if (!config)
    return Fail(error);
  if (config->marked_for_delete)
    return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (config->start == SERVICE_DISABLED)
    return Fail(ERROR_SERVICE_DISABLED);
  Runtime runtime = LoadRuntime(name);
  if (IsRunning(runtime))
    return Fail(ERROR_SERVICE_ALREADY_RUNNING);
  token = NewToken();
  HostLaunch launch;
  if (!PrepareLaunch(*config, token, launch, error))
    return Fail(error);
  // Starts from an empty record, so the process id, sequence numbers and token of an earlier run
  // do not carry over.
  runtime = Runtime();
  runtime.status = {config->type, SERVICE_START_PENDING, 0, 0, 0, 0, 2000};
  ClearHistory(name);
  runtime.token = token;
  // Saved before the process is launched, so the token is already on record when the new
  // dispatcher looks for it.
  SaveRuntime(name, runtime);
  auto started = LaunchHostProcess(launch, error);
  if (!started) {
    // The launch error is kept as the service's exit code, so a later status query shows why it is
    // stopped.
    runtime.status = {config->type, SERVICE_STOPPED, 0, error, 0, 0, 0};
    runtime.token.clear();
    SaveRuntime(name, runtime);
    return Fail(error);
  }
  // Saving the copy from before the launch could wipe out what the dispatcher has written, so the
  // record is read again and only the process fields are filled in.
  runtime = LoadRuntime(name);  // the dispatcher may already have connected
  runtime.pid = started->pid;
  runtime.start_ticks = started->start_ticks;
  SaveRuntime(name, runtime);
  return true;
}

// Polls the runtime record (a cheap read of one small file) until `done` says so or time is up.
template <typename Done>
bool PollRuntime(const std::u16string& name, std::chrono::milliseconds timeout, Done done) {
  // A steady clock, so a change of the host's time neither shortens nor stretches the wait.
  auto deadline = Clock::now() + timeout;
  while (true) {
    {
      // The lock covers one read and the test, and is released before the sleep so that others can
      // update the record. The test comes before the deadline check, so even a zero time-out looks
      // once.
      ServicesLock lock;
      if (done(LoadRuntime(name)))
        return true;
    }
    if (Clock::now() >= deadline)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Returns the access right a handle needs for the control, or 0 for one that callers may not send,
// which ControlService answers with ERROR_INVALID_PARAMETER. Shutdown (5) and pre-shutdown (15)
// end up there; the system sends them through SendSystemControl, which does not ask here.
DWORD RightForControl(DWORD control) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      return SERVICE_STOP;
    case SERVICE_CONTROL_INTERROGATE:
      return SERVICE_INTERROGATE;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
    case 7:
    case 8:
    case 9:
    case 10:
      return SERVICE_PAUSE_CONTINUE;
    default:
      return control >= 128 && control <= 255 ? SERVICE_USER_DEFINED_CONTROL : 0;
  }
}

bool Accepted(DWORD control, DWORD accepted) {
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      return true;
    case SERVICE_CONTROL_STOP:
      return accepted & SERVICE_ACCEPT_STOP;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      return accepted & SERVICE_ACCEPT_PAUSE_CONTINUE;
    case SERVICE_CONTROL_PARAMCHANGE:
      return accepted & SERVICE_ACCEPT_PARAMCHANGE;
    case SERVICE_CONTROL_SHUTDOWN:
      return accepted & SERVICE_ACCEPT_SHUTDOWN;
    case SERVICE_CONTROL_PRESHUTDOWN:
      return accepted & SERVICE_ACCEPT_PRESHUTDOWN;
    case 7:
    case 8:
    case 9:
    case 10:
      return accepted & 0x10;
    default:
      return true;  // user-defined controls are not governed by the mask
  }
}

// Queues a control for the service's dispatcher; 0 or the error that ControlService returns.
DWORD QueueControl(const std::u16string& name,
                   DWORD control,
                   SERVICE_STATUS* status,
                   std::uint64_t& seq,
                   Runtime& runtime) {
  // Checking the state and storing the request happen under one lock, so the state cannot change
  // in between for anyone who takes it. The record has room for one pending control, so callers
  // must hold the service's control lock until they have finished waiting.
  ServicesLock lock;
  runtime = LoadRuntime(name);
  // Filled before the checks, so a refused control still tells the caller the current state.
  if (status != nullptr)
    *status = runtime.status;
  DWORD state = runtime.status.dwCurrentState;
  if (state == SERVICE_STOPPED)
    return ERROR_SERVICE_NOT_ACTIVE;
  if (state == SERVICE_STOP_PENDING || state == SERVICE_START_PENDING)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (!Accepted(control, runtime.status.dwControlsAccepted))
    return ERROR_INVALID_SERVICE_CONTROL;
  // The request is numbered one above the last reply: after reply 4 it is 5, and the caller waits
  // until reply_seq reaches 5.
  seq = runtime.control_seq = runtime.reply_seq + 1;
  runtime.pending_control = control;
  SaveRuntime(name, runtime);
  return 0;
}

}  // namespace

DWORD SendSystemControl(const std::u16string& name, DWORD control, SERVICE_STATUS& status) {
  // ControlService uses the same lock name, so system and user controls to one service take turns.
  // The name is upper-cased because service names ignore case, and two spellings must not give two
  // locks.
  glint::machine::MachineLock serial("service-control-" + ToUtf8(ToUpper(name)));
  std::uint64_t seq = 0;
  Runtime runtime;
  if (DWORD error = QueueControl(name, control, &status, seq, runtime))
    return error;
  bool handled = PollRuntime(name, std::chrono::milliseconds(30000), [&](const Runtime& r) {
    // Keeps the last record read, so the status given back is the one after the control was
    // handled, or the latest seen when time runs out.
    runtime = r;
    return r.reply_seq >= seq || !IsRunning(r);
  });
  status = runtime.status;
  return handled ? 0 : ERROR_SERVICE_REQUEST_TIMEOUT;
}

}  // namespace glint::platform::services

using namespace glint::platform;
using namespace glint::platform::services;

BOOL StartServiceW(SC_HANDLE handle, DWORD, LPCWSTR*) {
  // Comes before the handle is looked at, so a planned fault is returned whatever the arguments
  // are.
  if (auto error = glint::machine::CheckFault("StartServiceW", std::string_view()))
    return Fail(*error);
  auto service = LookupService(handle);
  if (!service)
    return Fail(ERROR_INVALID_HANDLE);
  if (!(service->access & SERVICE_START))
    return Fail(ERROR_ACCESS_DENIED);
  std::string token;
  // LaunchService has already set the last error. On success it has also released the services
  // lock, which the polling below takes again for each read.
  if (!LaunchService(service->name, token))
    return FALSE;
  bool connected = false;
  // A true result says only that the wait ended before the time-out, perhaps because the process
  // died; connected tells whether the start succeeded.
  bool finished = PollRuntime(service->name, PipeTimeout(), [&](const Runtime& r) {
    connected = r.main_thread;
    // A process that ended without connecting will never connect.
    return connected || !IsRunning(r) || r.token != token;
  });
  if (connected)
    return TRUE;
  ServicesLock lock;
  Runtime runtime = LoadRuntime(service->name);
  // Only a process that is still alive after the full wait is killed. The start ticks go with the
  // process id because the host can give the same id to a later process.
  if (!finished && runtime.pid > 0 && HostProcessAlive({runtime.pid, runtime.start_ticks}))
    ::kill(runtime.pid, SIGKILL);
  runtime.status = {
      runtime.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_SERVICE_REQUEST_TIMEOUT, 0, 0, 0};
  runtime.pid = 0;
  runtime.token.clear();
  SaveRuntime(service->name, runtime);
  return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
}

BOOL ControlService(SC_HANDLE handle, DWORD control, SERVICE_STATUS* status) {
  if (auto error = glint::machine::CheckFault("ControlService", std::string_view()))
    return Fail(*error);
  auto service = LookupService(handle);
  if (!service)
    return Fail(ERROR_INVALID_HANDLE);
  // The arguments are checked before the control lock is taken, so a call that is bound to fail
  // does not wait behind another control, which may take up to 30 s.
  DWORD right = RightForControl(control);
  if (right == 0)
    return Fail(ERROR_INVALID_PARAMETER);
  if ((service->access & right) != right)
    return Fail(ERROR_ACCESS_DENIED);
  if (status == nullptr)
    return Fail(ERROR_INVALID_ADDRESS);
  // Controls to one service are handled one at a time.
  glint::machine::MachineLock serial("service-control-" + ToUtf8(ToUpper(service->name)));
  std::uint64_t seq = 0;
  Runtime runtime;
  if (DWORD error = QueueControl(service->name, control, status, seq, runtime))
    return Fail(error);
  bool handled =
      PollRuntime(service->name, std::chrono::milliseconds(30000), [&](const Runtime& r) {
        runtime = r;
        // A service that stops may never write a reply, so the end of its process also ends the
        // wait.
        return r.reply_seq >= seq || !IsRunning(r);
      });
  *status = runtime.status;
  // A service that stopped meanwhile has dealt with the control too.
  if (!handled)
    return Fail(ERROR_SERVICE_REQUEST_TIMEOUT);
  return TRUE;
}

namespace glint::platform {
namespace {

using namespace services;

constexpr auto kPreshutdownWait = std::chrono::seconds(20);

// The running services whose accepted controls include `flag`.
std::vector<std::u16string> ServicesAccepting(DWORD flag) {
  std::vector<std::u16string> names;
  // The lock is released on return and the names are a snapshot: a service may stop before its
  // control is sent, and QueueControl then refuses it. Paused and pending services are left out.
  ServicesLock lock;
  for (const auto& name : ServiceNames()) {
    Runtime runtime = LoadRuntime(name);
    if (IsRunning(runtime) && runtime.status.dwCurrentState == SERVICE_RUNNING &&
        (runtime.status.dwControlsAccepted & flag))
      names.push_back(name);
  }
  return names;
}

}  // namespace

int SendSystemShutdownControls(const std::function<void(const ShutdownControlReport&)>& observe) {
  int delivered = 0;
  // Delivered regardless of the caller's rights, as the system delivers them.
  auto send = [&](const std::u16string& name, DWORD control) {
    ShutdownControlReport report{name, control, 0, {}};
    report.error = SendSystemControl(name, control, report.status);
    // Adds 1 for a handled control and 0 for a failed one; the observer hears of both.
    delivered += report.error == 0;
    if (observe)
      observe(report);
  };
  std::vector<std::u16string> preshutdown = ServicesAccepting(SERVICE_ACCEPT_PRESHUTDOWN);
  for (const auto& name : preshutdown)
    send(name, SERVICE_CONTROL_PRESHUTDOWN);
  // The services share one deadline, set after the last pre-shutdown control has been dealt with.
  // If the first takes 15 s to stop, the second has 5 s left; once the time is used up, the rest
  // get a single look.
  auto deadline = Clock::now() + kPreshutdownWait;
  for (const auto& name : preshutdown)
    (void)PollRuntime(name,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::max(deadline - Clock::now(), Clock::duration::zero())),
                      [](const Runtime& r) { return !IsRunning(r); });
  // The list is made anew after the wait, so services that have stopped drop out, while one that
  // accepts both controls and is still running gets this one too.
  for (const auto& name : ServicesAccepting(SERVICE_ACCEPT_SHUTDOWN))
    send(name, SERVICE_CONTROL_SHUTDOWN);
  return delivered;
}

}  // namespace glint::platform
