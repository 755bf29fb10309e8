// Where the service manager keeps things: configuration in the registry (as Windows does),
// runtime status and handle records as files of the machine.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/advapi32/registry.h"
#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/process.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::platform::services {
namespace {

// Turns Config and Runtime into registry values and "key=value" text and back, with defaults for
// whatever is absent. Nothing is cached: each load reads afresh, which is how separate processes
// see one another's changes. No function here takes ServicesLock itself, so a caller holds it from
// load to save. Two clean-ups happen along the way: LoadRuntime turns a service whose process has
// died into a stopped one, and RemoveIfUnreferenced drops a marked service that is stopped and has
// no live handle record. Keys are opened in the 64-bit view, so readers and writers meet the same
// ones.
constexpr REGSAM kView = KEY_WOW64_64KEY;

// Service names ignore case, so the upper-case form lets "Spooler" and "SPOOLER" reach the same
// files.
std::string FileKey(std::u16string_view name) {
  return ToUtf8(ToUpper(name));
}

std::optional<std::u16string> QueryString(HKEY key, const char16_t* value) {
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
    return std::nullopt;
  // `size` counts bytes and may include a terminator. "ab" stored with one has 6 bytes: the buffer
  // gets 4 units, is cut to 3, and loses the terminator to end at 2.
  std::u16string text(size / 2 + 1, u'\0');
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
      ERROR_SUCCESS)
    return std::nullopt;
  text.resize(size / 2);
  while (!text.empty() && text.back() == u'\0')
    text.pop_back();
  return text;
}

// A value of another type counts as absent, so LoadConfig falls back to its default for it.
std::optional<DWORD> QueryDword(HKEY key, const char16_t* value) {
  DWORD type = 0, data = 0, size = sizeof(data);
  if (RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return std::nullopt;
  return data;
}

// The byte count includes the terminator: "ab" is written as 6 bytes.
LSTATUS SetString(HKEY key, const char16_t* value, DWORD type, const std::u16string& text) {
  return RegSetValueExW(key, value, 0, type, reinterpret_cast<const BYTE*>(text.c_str()),
                        static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

LSTATUS SetDword(HKEY key, const char16_t* value, DWORD data) {
  return RegSetValueExW(key, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                        sizeof(data));
}

std::filesystem::path HandlesFolder(std::u16string_view name) {
  return StateFolder() / (FileKey(name) + ".handles");
}

// The start ticks tell this process from a later one that is given the same pid.
std::string ProcessTag() {
  int pid = static_cast<int>(::getpid());
  return std::to_string(pid) + "-" + std::to_string(HostProcessStartTicks(pid));
}

}  // namespace

std::filesystem::path StateFolder() {
  std::filesystem::path folder = machine::Root() / "state" / "services";
  // A failure to create the folder is not reported here; it shows up when a file in it cannot be
  // read or written.
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder;
}

std::filesystem::path LogFile(std::u16string_view name) {
  return StateFolder() / (ToUtf8(name) + ".log");
}

std::vector<std::u16string> ServiceNames() {
  std::vector<std::u16string> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ | kView, &key) != ERROR_SUCCESS)
    return names;
  for (DWORD index = 0;; ++index) {
    WCHAR name[257];
    // Set again on each pass, because the call replaces it with the length of the name it
    // returned.
    DWORD length = 257;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}

std::optional<Config> LoadConfig(std::u16string_view name, DWORD& error) {
  std::optional<std::u16string> stored;
  // The scan matches without regard to case and yields the key's own spelling, which becomes
  // config.name and so the name that handles carry.
  for (const auto& candidate : ServiceNames()) {
    if (EqualsIgnoreCase(candidate, name))
      stored = candidate;
  }
  if (!stored) {
    error = ERROR_SERVICE_DOES_NOT_EXIST;
    return std::nullopt;
  }
  HKEY key = nullptr;
  std::u16string path = std::u16string(kServicesKey) + u"\\" + *stored;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | kView, &key) != ERROR_SUCCESS) {
    error = ERROR_SERVICE_DOES_NOT_EXIST;
    return std::nullopt;
  }
  Config config;
  config.name = *stored;
  config.type = QueryDword(key, u"Type").value_or(SERVICE_WIN32_OWN_PROCESS);
  config.start = QueryDword(key, u"Start").value_or(SERVICE_DEMAND_START);
  config.error_control = QueryDword(key, u"ErrorControl").value_or(SERVICE_ERROR_NORMAL);
  config.image_path = QueryString(key, u"ImagePath").value_or(u"");
  config.display_name = QueryString(key, u"DisplayName").value_or(config.name);
  config.object_name = QueryString(key, u"ObjectName").value_or(u"LocalSystem");
  config.description = QueryString(key, u"Description");
  config.marked_for_delete = QueryDword(key, u"DeleteFlag").value_or(0) != 0;
  RegCloseKey(key);
  return config;
}

bool SaveConfig(const Config& c, DWORD& error) {
  HKEY key = nullptr;
  std::u16string path = std::u16string(kServicesKey) + u"\\" + c.name;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0,
                                   KEY_ALL_ACCESS | kView, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    error = static_cast<DWORD>(status);
    return false;
  }
  // The first write that fails skips the remaining ones, and its status becomes `error`. On
  // success `error` is set to 0, which clears what an earlier LoadConfig left in it.
  status = SetDword(key, u"Type", c.type);
  if (status == ERROR_SUCCESS)
    status = SetDword(key, u"Start", c.start);
  if (status == ERROR_SUCCESS)
    status = SetDword(key, u"ErrorControl", c.error_control);
  if (status == ERROR_SUCCESS)
    status = SetString(key, u"ImagePath", REG_EXPAND_SZ, c.image_path);
  if (status == ERROR_SUCCESS)
    status = SetString(key, u"DisplayName", REG_SZ, c.display_name);
  if (status == ERROR_SUCCESS)
    status = SetString(key, u"ObjectName", REG_SZ, c.object_name);
  if (status == ERROR_SUCCESS && c.description)
    status = SetString(key, u"Description", REG_SZ, *c.description);
  // Without this, a description removed by ChangeServiceConfig2W would survive from an earlier
  // save. The result is ignored, since there may be no value to delete.
  if (status == ERROR_SUCCESS && !c.description)
    RegDeleteValueW(key, u"Description");
  // The flag is only ever set: saving an unmarked Config does not clear a stored one. It goes away
  // with the whole key in RemoveConfig.
  if (status == ERROR_SUCCESS && c.marked_for_delete)
    status = SetDword(key, u"DeleteFlag", 1);
  RegCloseKey(key);
  error = static_cast<DWORD>(status);
  return status == ERROR_SUCCESS;
}

void RemoveConfig(std::u16string_view name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_ALL_ACCESS | kView, &key) !=
      ERROR_SUCCESS)
    return;
  // A service key may have children (Parameters, Security): remove them first.
  std::u16string path(name);
  for (bool again = true; again;) {
    again = false;
    HKEY service = nullptr;
    if (RegOpenKeyExW(key, path.c_str(), 0, KEY_ALL_ACCESS | kView, &service) != ERROR_SUCCESS)
      break;
    WCHAR child[257];
    DWORD length = 257;
    // The index stays 0 because deleting a child moves the others down; counting up would skip
    // every second one.
    if (RegEnumKeyExW(service, 0, child, &length, nullptr, nullptr, nullptr, nullptr) ==
        ERROR_SUCCESS) {
      RegDeleteKeyExW(service, child, kView, 0);
      again = true;
    }
    RegCloseKey(service);
  }
  RegDeleteKeyExW(key, path.c_str(), kView, 0);
  RegCloseKey(key);
}

// The caller holds ServicesLock, as this may also write. Without a status file the result is the
// default record: stopped, with exit code 1077, never started.
Runtime LoadRuntime(std::u16string_view name) {
  Runtime r;
  std::string text;
  if (!machine::ReadHostFile(StateFolder() / (FileKey(name) + ".status"), text))
    return r;
  std::istringstream in(text);
  std::string key, value;
  // Each line is split at its first '=', so "state=4" sets the state to 4. An empty value, such as
  // a blank token, still reads as a line; unknown keys are skipped and absent ones keep their
  // defaults.
  while (std::getline(in, key, '=') && std::getline(in, value)) {
    auto number = std::strtoull(value.c_str(), nullptr, 10);
    auto dword = static_cast<DWORD>(number);
    SERVICE_STATUS& s = r.status;
    if (key == "type")
      s.dwServiceType = dword;
    else if (key == "state")
      s.dwCurrentState = dword;
    else if (key == "accepted")
      s.dwControlsAccepted = dword;
    else if (key == "win32_exit")
      s.dwWin32ExitCode = dword;
    else if (key == "specific_exit")
      s.dwServiceSpecificExitCode = dword;
    else if (key == "checkpoint")
      s.dwCheckPoint = dword;
    else if (key == "wait_hint")
      s.dwWaitHint = dword;
    else if (key == "pid")
      r.pid = static_cast<int>(number);
    else if (key == "start_ticks")
      r.start_ticks = number;
    else if (key == "token")
      r.token = value;
    else if (key == "main_thread")
      r.main_thread = number != 0;
    else if (key == "connected")
      r.connected = number != 0;
    else if (key == "control_seq")
      r.control_seq = number;
    else if (key == "reply_seq")
      r.reply_seq = number;
    else if (key == "pending_control")
      r.pending_control = dword;
  }
  // A process that ended without reporting SERVICE_STOPPED leaves a stopped service behind.
  if (r.status.dwCurrentState != SERVICE_STOPPED && r.pid != 0 &&
      !HostProcessAlive({r.pid, r.start_ticks})) {
    // Only the service type is kept from the old status. Saving at once lets other processes find
    // the same stopped state. A record whose pid is still 0 does not get here, so a pending start
    // with no process recorded is left alone.
    r.status = {r.status.dwServiceType, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
    r.pid = 0;
    SaveRuntime(name, r);
  }
  return r;
}

// Replaces the whole record, so a caller must load it under the same hold of the lock or it would
// undo another process's fields. The rewrite also wakes a dispatcher that is watching the folder.
// A failed write is only printed; the caller is not told.
void SaveRuntime(std::u16string_view name, const Runtime& r) {
  std::ostringstream out;
  const SERVICE_STATUS& s = r.status;
  out << "type=" << s.dwServiceType << "\nstate=" << s.dwCurrentState
      << "\naccepted=" << s.dwControlsAccepted << "\nwin32_exit=" << s.dwWin32ExitCode
      << "\nspecific_exit=" << s.dwServiceSpecificExitCode << "\ncheckpoint=" << s.dwCheckPoint
      << "\nwait_hint=" << s.dwWaitHint << "\npid=" << r.pid << "\nstart_ticks=" << r.start_ticks
      << "\ntoken=" << r.token << "\nconnected=" << (r.connected ? 1 : 0)
      << "\nmain_thread=" << (r.main_thread ? 1 : 0) << "\ncontrol_seq=" << r.control_seq
      << "\nreply_seq=" << r.reply_seq << "\npending_control=" << r.pending_control << "\n";
  if (!machine::WriteHostFileAtomically(StateFolder() / (FileKey(name) + ".status"), out.str()))
    std::fprintf(stderr, "service state of %s cannot be written\n", ToUtf8(name).c_str());
}

bool IsRunning(const Runtime& r) {
  // Every state but STOPPED counts, so pending and paused services are running too.
  return r.status.dwCurrentState != SERVICE_STOPPED;
}

void RemoveRuntime(std::u16string_view name) {
  std::error_code ignored;
  std::filesystem::remove(StateFolder() / (FileKey(name) + ".status"), ignored);
  std::filesystem::remove_all(HandlesFolder(name), ignored);
}

void AppendHistory(std::u16string_view name, const SERVICE_STATUS& s) {
  std::FILE* file = std::fopen((StateFolder() / (FileKey(name) + ".history")).c_str(), "a");
  if (file == nullptr)
    return;
  std::fprintf(file, "%u %u %u %u %u\n", s.dwCurrentState, s.dwCheckPoint, s.dwWaitHint,
               s.dwControlsAccepted, s.dwWin32ExitCode);
  std::fclose(file);
}

void ClearHistory(std::u16string_view name) {
  std::error_code ignored;
  std::filesystem::remove(StateFolder() / (FileKey(name) + ".history"), ignored);
}

// Each process has one file holding its number of open handles on the service: a second open turns
// "1" into "2". The folder is made here because RemoveRuntime deletes it.
void AddHandleRecord(std::u16string_view name) {
  std::filesystem::path file = HandlesFolder(name) / ProcessTag();
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::string text;
  long count = machine::ReadHostFile(file, text) ? std::strtol(text.c_str(), nullptr, 10) : 0;
  if (!machine::WriteHostFileAtomically(file, std::to_string(count + 1)))
    std::fprintf(stderr, "service handle record cannot be written\n");
}

void DropHandleRecord(std::u16string_view name) {
  std::filesystem::path file = HandlesFolder(name) / ProcessTag();
  std::string text;
  long count = machine::ReadHostFile(file, text) ? std::strtol(text.c_str(), nullptr, 10) : 0;
  std::error_code ignored;
  // A missing or unreadable record reads as 0 and is handled like the last handle, so no count
  // below 1 is written.
  if (count <= 1)
    std::filesystem::remove(file, ignored);
  else if (!machine::WriteHostFileAtomically(file, std::to_string(count - 1)))
    std::fprintf(stderr, "service handle record cannot be written\n");
}

void RemoveIfUnreferenced(std::u16string_view name) {
  DWORD error = 0;
  auto config = LoadConfig(name, error);
  if (!config || !config->marked_for_delete || IsRunning(LoadRuntime(name)))
    return;
  std::error_code ec;
  // When the folder is missing, `ec` takes the error and the loop has no entries, which correctly
  // means that no handles are open.
  for (const auto& entry : std::filesystem::directory_iterator(HandlesFolder(name), ec)) {
    std::string tag = entry.path().filename().string();
    // For the tag "1234-5678", atoi stops at the dash and gives pid 1234, and the part after it
    // gives ticks 5678. Records of ended processes are passed over, so a crash cannot keep a
    // marked service for ever.
    int pid = std::atoi(tag.c_str());
    std::uint64_t ticks = std::strtoull(tag.substr(tag.find('-') + 1).c_str(), nullptr, 10);
    if (HostProcessAlive({pid, ticks}))
      return;  // a handle is still open somewhere
  }
  RemoveConfig(config->name);
  RemoveRuntime(config->name);
}

// The lock is held for as long as this object lives, so its scope in the caller sets how much
// happens as one step.
ServicesLock::ServicesLock() : lock_(new machine::MachineLock("services")) {}
ServicesLock::~ServicesLock() {
  // The cast back is needed: deleting through a void pointer would not run the MachineLock
  // destructor.
  delete static_cast<machine::MachineLock*>(lock_);
}

}  // namespace glint::platform::services
