// Inside the Service Control Manager emulation: configuration in the registry, runtime state
// files, the open-handle records that keep a deleted service alive, and the control channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/advapi32/services.h"
#include "platform/kernel32/handles.h"

namespace glint::platform::services {

struct Config {
  std::u16string name;  // as stored (the key's name)
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::u16string image_path;
  std::u16string display_name;
  std::u16string object_name;
  std::optional<std::u16string> description;
  bool marked_for_delete = false;
};

// Runtime record of a service: the status as last reported and the process behind it.
struct Runtime {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 1077, 0, 0, 0};
  int pid = 0;
  std::uint64_t start_ticks = 0;
  std::string token;              // one-time start token while the dispatcher has not connected
  bool connected = false;         // the dispatcher presented the token
  bool main_thread = false;       // the dispatcher created ServiceMain's thread
  std::uint64_t control_seq = 0;  // last control sent
  std::uint64_t reply_seq = 0;    // last control handled
  DWORD pending_control = 0;
};

// The environment of a LocalSystem process (services and tasks that run as the system account).
std::vector<std::pair<std::u16string, std::u16string>> LocalSystemEnvironment();

inline constexpr const char16_t* kServicesKey = u"SYSTEM\\CurrentControlSet\\Services";

std::filesystem::path StateFolder();
// The output file of a service when the profile keeps it ([services] output = file): held under
// [services] output_limit_kb (1024 by default), with the part before in "<file>.1".
std::filesystem::path LogFile(std::u16string_view name);
inline constexpr long long kDefaultOutputLimitKib = 1024;

// Registry: all return false (with `error` set) when the key cannot be read or written.
std::optional<Config> LoadConfig(std::u16string_view name, DWORD& error);
[[nodiscard]] bool SaveConfig(const Config& config, DWORD& error);
void RemoveConfig(std::u16string_view name);
std::vector<std::u16string> ServiceNames();

// Runtime records, read and written under the machine's services lock (the caller holds it).
// Reading notices a service process that ended without reporting STOPPED: the service is then
// stopped with exit code 1067 (ERROR_PROCESS_ABORTED).
Runtime LoadRuntime(std::u16string_view name);
void SaveRuntime(std::u16string_view name, const Runtime& runtime);
bool IsRunning(const Runtime& runtime);
void RemoveRuntime(std::u16string_view name);

// Every status report of the current run, one line each ("state checkpoint wait_hint accepted
// win32_exit"), in <machine>/state/services/<name>.history; a start begins a new history.
void AppendHistory(std::u16string_view name, const SERVICE_STATUS& status);
void ClearHistory(std::u16string_view name);

// Open service handles of every process, so that a marked service is removed only when none is
// left. Removes the service when it is marked, not running and unreferenced (lock held).
void AddHandleRecord(std::u16string_view name);
void DropHandleRecord(std::u16string_view name);
void RemoveIfUnreferenced(std::u16string_view name);

// Sends a control that only the service control manager itself sends (SERVICE_CONTROL_SHUTDOWN,
// SERVICE_CONTROL_PRESHUTDOWN: ControlService refuses them with ERROR_INVALID_PARAMETER), as a
// system shutdown does, and waits for the handler's answer. 0, or the error ControlService
// would give (1062 not running, 1052 not accepted, 1053 no answer in time).
DWORD SendSystemControl(const std::u16string& name, DWORD control, SERVICE_STATUS& status);

// The services lock (one per machine).
class ServicesLock {
 public:
  ServicesLock();
  ~ServicesLock();
  ServicesLock(const ServicesLock&) = delete;
  ServicesLock& operator=(const ServicesLock&) = delete;

 private:
  void* lock_;
};

class ScmObject : public KernelObject {
 public:
  explicit ScmObject(DWORD access) : access(access) {}
  DWORD access;
};

class ServiceObject : public KernelObject {
 public:
  ServiceObject(std::u16string name, DWORD access) : name(std::move(name)), access(access) {}
  std::u16string name;  // as stored in the registry
  DWORD access;
};

std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle);

// Host variables that mark a process started by the SCM.
inline constexpr const char* kServiceNameVariable = "GLINT_SERVICE_NAME";
inline constexpr const char* kServiceTokenVariable = "GLINT_SERVICE_TOKEN";

}  // namespace glint::platform::services
