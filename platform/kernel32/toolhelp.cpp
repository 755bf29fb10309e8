/*
 * Lists the machine's processes and opens handles to them. CreateToolhelp32Snapshot copies the
 * list into a SnapshotObject behind a handle, and the Process32 calls walk that copy with a cursor
 * kept in the object, so later starts and exits do not show in it. OpenProcess does not use an
 * existing snapshot: it asks the sessions first and then builds a fresh list. The handle it
 * returns works out whether the process has ended each time it is asked.
 */
#include "platform/kernel32/toolhelp.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/advapi32/services_internal.h"
#include "platform/advapi32/tokens.h"
#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/process.h"
#include "platform/machine/sessions.h"
#include "platform/text.h"

namespace {

using namespace glint::platform;

// One row of the list. The host part is what later tells whether a service's process still runs;
// the two system entries leave it empty.
struct ProcessRecord {
  DWORD id;
  std::u16string exe;
  std::u16string user;  // empty: LocalSystem
  HostProcessId host;   // a service's host process; pid 0 for a session's explorer.exe
};

// A process handle is signaled once the process has ended, as on Windows: a service's process
// when its host process is gone (which may be after it reported SERVICE_STOPPED), a session's
// explorer.exe when its user logs off. Waits poll this in short slices.
class WaitableProcess : public OpenedProcess {
 public:
  WaitableProcess(DWORD id, std::u16string user, HostProcessId host)
      : OpenedProcess(id, std::move(user)), host_(host) {}
  bool IsWaitable() const override { return true; }
  // The process ends outside this object, which is not told of it, so the state must be asked for
  // again.
  bool ChangesElsewhere() const override { return true; }
  bool IsSignaled() override {
    // Only services carry a host pid. Without one, the id must still belong to a session, or the
    // process counts as ended.
    if (host_.pid > 0)
      return !HostProcessAlive(host_);
    return !glint::machine::SessionOfProcess(id).has_value();
  }

 private:
  HostProcessId host_;
};

class SnapshotObject : public KernelObject {
 public:
  std::vector<ProcessRecord> processes;
  // Index of the record the next call returns. It belongs to the object, so all users of one
  // handle share the position.
  std::size_t next = 0;
};

std::u16string FileNamePart(const std::u16string& path) {
  // Both separators count: "C:\Apps/svc.exe" gives "svc.exe". A name without a separator is
  // returned whole.
  std::size_t slash = path.find_last_of(u"\\/");
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

void AddRunningServices(std::vector<ProcessRecord>& processes) {
  // Held over the whole loop, so the names, runtime states and configurations are read under one
  // lock.
  services::ServicesLock lock;
  for (const auto& name : services::ServiceNames()) {
    services::Runtime runtime = services::LoadRuntime(name);
    // A service's process stays in the list until it has ended, also after it reported
    // SERVICE_STOPPED (its threads may still be finishing), as a Windows process does.
    HostProcessId host{runtime.pid, runtime.start_ticks};
    if (runtime.pid <= 0 || !HostProcessAlive(host))
      continue;
    DWORD error = 0;
    auto config = services::LoadConfig(name, error);
    if (!config)
      continue;
    // The image path is a command line and may hold arguments; only its first part names the
    // program.
    auto arguments = SplitCommandLine(config->image_path);
    if (arguments.empty())
      continue;
    processes.push_back({static_cast<DWORD>(runtime.pid), FileNamePart(arguments[0]), {}, host});
  }
}

std::vector<ProcessRecord> TakeSnapshot() {
  std::vector<ProcessRecord> processes = {{0, u"[System Process]", {}, {}}, {4, u"System", {}, {}}};
  AddRunningServices(processes);
  for (const auto& session : glint::machine::ReadSessions())
    processes.push_back(
        {glint::machine::ExplorerProcessId(session.id), u"explorer.exe", session.user, {}});
  return processes;
}

BOOL FillEntry(HANDLE snapshot, PROCESSENTRY32W* entry, bool first) {
  auto object = LookupHandleAs<SnapshotObject>(snapshot);
  // The handle is checked before the entry, so a bad handle is reported even when the entry is bad
  // too.
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (entry == nullptr || entry->dwSize < sizeof(PROCESSENTRY32W)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  if (first)
    object->next = 0;
  // The cursor stays at the end, so further calls keep failing until Process32FirstW resets it.
  // The entry is left untouched.
  if (object->next >= object->processes.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  const ProcessRecord& record = object->processes[object->next++];
  // Saved because the memset clears it; a caller reusing the entry for the next call needs dwSize
  // intact.
  DWORD size = entry->dwSize;
  std::memset(entry, 0, sizeof(PROCESSENTRY32W));
  entry->dwSize = size;
  entry->cntThreads = 1;
  entry->th32ProcessID = record.id;
  entry->pcPriClassBase = 8;
  // Names are cut to MAX_PATH - 1 characters; the zeroed buffer supplies the terminator.
  std::size_t count = std::min<std::size_t>(record.exe.size(), MAX_PATH - 1);
  std::memcpy(entry->szExeFile, record.exe.data(), count * sizeof(WCHAR));
  return TRUE;
}

}  // namespace

HANDLE CreateToolhelp32Snapshot(DWORD flags, DWORD) {
  if (FaultCall("CreateToolhelp32Snapshot"))
    return INVALID_HANDLE_VALUE;
  // Only this bit is tested, so other flags may be set beside it and have no effect. The process
  // id argument is ignored.
  if (!(flags & TH32CS_SNAPPROCESS)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<SnapshotObject>();
  object->processes = TakeSnapshot();
  return AllocateHandle(object);
}

BOOL Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  if (FaultCall("Process32FirstW"))
    return FALSE;
  return FillEntry(snapshot, entry, true);
}

BOOL Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
  if (FaultCall("Process32NextW"))
    return FALSE;
  return FillEntry(snapshot, entry, false);
}

HANDLE OpenProcess(DWORD, BOOL, DWORD process_id) {
  if (FaultCall("OpenProcess", ToUtf16(std::to_string(process_id))))
    return nullptr;
  // Must come before the lookup: both ids are in the list and would otherwise be opened, with no
  // host process or session to show that they are alive.
  if (process_id == 0 || process_id == 4) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (auto session = glint::machine::SessionOfProcess(process_id))
    return AllocateHandle(
        std::make_shared<WaitableProcess>(process_id, session->user, HostProcessId{}));
  for (const auto& record : TakeSnapshot()) {
    if (record.id == process_id)
      return AllocateHandle(
          std::make_shared<WaitableProcess>(process_id, record.user, record.host));
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return nullptr;
}
