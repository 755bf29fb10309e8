// The caller's side of the Service Control Manager: handles, configuration, deletion, status.
#include <cstring>
#include <memory>

#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/machine/fault_plan.h"
#include "platform/text.h"

namespace glint::platform::services {

// Gives callers handles to the manager and to services, and works on a service through them. The
// rights are settled when a handle is opened; later calls look its object up, check the right they
// need, then read or change the stored records under ServicesLock. Deletion has two stages:
// DeleteService only sets a mark, and the service goes once it is stopped and no live process
// holds a handle, which OpenServiceW, CreateServiceW and CloseServiceHandle each test. Failures
// give null or FALSE with the last error set.
std::shared_ptr<ServiceObject> LookupService(SC_HANDLE handle) {
  return LookupHandleAs<ServiceObject>(reinterpret_cast<HANDLE>(handle));
}

namespace {

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

// The calls that use this ask it before anything else, so a planned fault is reported ahead of
// handle and argument errors and before any record is touched.
bool Faulted(std::string_view call, std::u16string_view detail = {}) {
  if (auto error = machine::CheckFault(call, detail)) {
    SetLastError(*error);
    return true;
  }
  return false;
}

// Generic rights as the SCM maps them for an administrator: everything asked for is granted.
DWORD MapServiceAccess(DWORD access) {
  // The specific rights are added beside the generic bits, because Checked looks only for the
  // right a call needs. A request of 0x80000000 thus passes for status queries but not for
  // SERVICE_CHANGE_CONFIG.
  if (access & 0x10000000)  // GENERIC_ALL
    access |= SERVICE_ALL_ACCESS;
  if (access & 0x80000000)  // GENERIC_READ
    access |= SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE |
              SERVICE_ENUMERATE_DEPENDENTS;
  if (access & 0x40000000)  // GENERIC_WRITE
    access |= SERVICE_CHANGE_CONFIG;
  if (access & 0x20000000)  // GENERIC_EXECUTE
    access |= SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL;
  if (access & 0x02000000)  // MAXIMUM_ALLOWED
    access |= SERVICE_ALL_ACCESS;
  return access;
}

// The name becomes one registry key and part of host file names, so a separator in it would lead
// to a nested key or another folder.
bool BadServiceName(std::u16string_view name) {
  return name.empty() || name.find_first_of(u"/\\") != std::u16string_view::npos;
}

// The caller holds ServicesLock, since the handle record is a count that is read, raised and
// written back. That record keeps a marked service from being removed while this handle is open.
SC_HANDLE NewServiceHandle(const std::u16string& name, DWORD access) {
  AddHandleRecord(name);
  return reinterpret_cast<SC_HANDLE>(
      AllocateHandle(std::make_shared<ServiceObject>(name, MapServiceAccess(access))));
}

// The service behind a handle, with the right checked; null with the last error set otherwise.
std::shared_ptr<ServiceObject> Checked(SC_HANDLE handle, DWORD right) {
  auto service = LookupService(handle);
  if (!service) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if ((service->access & right) != right) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return service;
}

// A name clashes with another service's key name as well as its display name. `except` lets a
// service keep its own display name.
bool DisplayNameTaken(std::u16string_view display, std::u16string_view except) {
  for (const auto& name : ServiceNames()) {
    if (EqualsIgnoreCase(name, except))
      continue;
    DWORD error = 0;
    auto other = LoadConfig(name, error);
    if (other &&
        (EqualsIgnoreCase(other->name, display) || EqualsIgnoreCase(other->display_name, display)))
      return true;
  }
  return false;
}

}  // namespace
}  // namespace glint::platform::services

using namespace glint::platform;
using namespace glint::platform::services;

SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database, DWORD access) {
  if (Faulted("OpenSCManagerW"))
    return nullptr;
  // Null, an empty name and a lone dot after two backslashes mean the local machine; any other
  // name is refused, even this machine's own.
  if (machine_name != nullptr && *machine_name != 0 &&
      !EqualsIgnoreCase(std::u16string_view(machine_name), u"\\\\.")) {
    SetLastError(1722);  // RPC_S_SERVER_UNAVAILABLE: only the local machine is reachable
    return nullptr;
  }
  if (database != nullptr && !EqualsIgnoreCase(std::u16string_view(database), u"ServicesActive")) {
    bool failed = EqualsIgnoreCase(std::u16string_view(database), u"ServicesFailed");
    SetLastError(failed ? ERROR_DATABASE_DOES_NOT_EXIST : ERROR_INVALID_NAME);
    return nullptr;
  }
  if (access & 0x10000000)
    access |= SC_MANAGER_ALL_ACCESS;
  return reinterpret_cast<SC_HANDLE>(AllocateHandle(std::make_shared<ScmObject>(access)));
}

SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR name, DWORD access) {
  if (Faulted("OpenServiceW", name ? std::u16string_view(name) : std::u16string_view()))
    return nullptr;
  if (!LookupHandleAs<ScmObject>(reinterpret_cast<HANDLE>(scm))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (name == nullptr || BadServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  ServicesLock lock;
  // A process may have ended without closing its handles, leaving a marked service behind. Testing
  // first makes such a service report as missing; a marked one that is still running or referenced
  // can be opened.
  RemoveIfUnreferenced(name);
  DWORD error = 0;
  auto config = LoadConfig(name, error);
  if (!config) {
    SetLastError(error);
    return nullptr;
  }
  // The handle carries the stored spelling: opening "SPOOLER" when the key is "Spooler" gives a
  // handle for "Spooler".
  return NewServiceHandle(config->name, access);
}

SC_HANDLE CreateServiceW(SC_HANDLE scm,
                         LPCWSTR name,
                         LPCWSTR display,
                         DWORD access,
                         DWORD type,
                         DWORD start,
                         DWORD error_control,
                         LPCWSTR binary_path,
                         LPCWSTR,
                         DWORD* tag_id,
                         LPCWSTR,
                         LPCWSTR account,
                         LPCWSTR) {
  if (Faulted("CreateServiceW", name ? std::u16string_view(name) : std::u16string_view()))
    return nullptr;
  auto manager = LookupHandleAs<ScmObject>(reinterpret_cast<HANDLE>(scm));
  if (!manager) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!(manager->access & SC_MANAGER_CREATE_SERVICE)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  // The interactive flag may go with either type: 0x110 leaves 0x10, an own process, and passes.
  // The value stored later keeps the flag.
  DWORD base_type = type & ~SERVICE_INTERACTIVE_PROCESS;
  bool bad_type =
      base_type != SERVICE_WIN32_OWN_PROCESS && base_type != SERVICE_WIN32_SHARE_PROCESS;
  if (name == nullptr || *name == 0 || binary_path == nullptr || *binary_path == 0 || bad_type ||
      start > SERVICE_DISABLED || start < SERVICE_AUTO_START || error_control > 3 ||
      tag_id != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (BadServiceName(name)) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  ServicesLock lock;
  // Clears out a marked service that nothing holds any more, so its name can be used again at once
  // instead of being refused as marked.
  RemoveIfUnreferenced(name);
  DWORD error = 0;
  if (auto existing = LoadConfig(name, error)) {
    SetLastError(existing->marked_for_delete ? ERROR_SERVICE_MARKED_FOR_DELETE
                                             : ERROR_SERVICE_EXISTS);
    return nullptr;
  }
  Config config;
  config.name = name;
  config.display_name = display && *display ? display : name;
  // The second call catches a service name that another service already uses as its display name.
  if (DisplayNameTaken(config.display_name, name) || DisplayNameTaken(name, name)) {
    SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
    return nullptr;
  }
  config.type = type;
  config.start = start;
  config.error_control = error_control;
  config.image_path = binary_path;
  config.object_name = account && *account ? account : u"LocalSystem";
  if (!SaveConfig(config, error)) {
    SetLastError(error);
    return nullptr;
  }
  // This must come before NewServiceHandle: it deletes the handle records along with the status
  // file, and would take the new handle's record with them.
  RemoveRuntime(name);  // a new record: stopped, never started (1077)
  return NewServiceHandle(config.name, access);
}

BOOL ChangeServiceConfigW(SC_HANDLE handle,
                          DWORD type,
                          DWORD start,
                          DWORD error_control,
                          LPCWSTR binary_path,
                          LPCWSTR,
                          DWORD*,
                          LPCWSTR,
                          LPCWSTR account,
                          LPCWSTR,
                          LPCWSTR display) {
  if (Faulted("ChangeServiceConfigW"))
    return FALSE;
  auto service = Checked(handle, SERVICE_CHANGE_CONFIG);
  if (!service)
    return FALSE;
  // SERVICE_NO_CHANGE is 0xFFFFFFFF, above both limits, so it is let through before each range
  // test. An empty path is an error, while an empty account or display name below means no change.
  if ((start != SERVICE_NO_CHANGE && start > SERVICE_DISABLED) ||
      (error_control != SERVICE_NO_CHANGE && error_control > 3) ||
      (binary_path != nullptr && *binary_path == 0))
    return Fail(ERROR_INVALID_PARAMETER);
  // Held from the load to the save, so that a change made by another process in between is not
  // overwritten with old values.
  ServicesLock lock;
  DWORD error = 0;
  auto config = LoadConfig(service->name, error);
  if (!config)
    return Fail(error);
  if (config->marked_for_delete)
    return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (display != nullptr && *display != 0 && DisplayNameTaken(display, config->name))
    return Fail(ERROR_DUPLICATE_SERVICE_NAME);
  if (type != SERVICE_NO_CHANGE)
    config->type = type;
  if (start != SERVICE_NO_CHANGE)
    config->start = start;
  if (error_control != SERVICE_NO_CHANGE)
    config->error_control = error_control;
  if (binary_path != nullptr)
    config->image_path = binary_path;
  if (account != nullptr && *account != 0)
    config->object_name = account;
  if (display != nullptr && *display != 0)
    config->display_name = display;
  return SaveConfig(*config, error) ? TRUE : Fail(error);
}

BOOL ChangeServiceConfig2W(SC_HANDLE handle, DWORD level, LPVOID info) {
  if (Faulted("ChangeServiceConfig2W"))
    return FALSE;
  auto service = Checked(handle, SERVICE_CHANGE_CONFIG);
  if (!service)
    return FALSE;
  if (level != SERVICE_CONFIG_DESCRIPTION)
    return Fail(ERROR_INVALID_LEVEL);
  if (info == nullptr)
    return Fail(ERROR_INVALID_ADDRESS);
  ServicesLock lock;
  DWORD error = 0;
  auto config = LoadConfig(service->name, error);
  if (!config)
    return Fail(error);
  if (config->marked_for_delete)
    return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  LPWSTR text = static_cast<SERVICE_DESCRIPTIONW*>(info)->lpDescription;
  if (text == nullptr)
    return TRUE;  // NULL keeps the description
  // Empty text drops the description, and SaveConfig then deletes the registry value instead of
  // storing a blank one.
  if (*text == 0)
    config->description.reset();
  else
    config->description = text;
  return SaveConfig(*config, error) ? TRUE : Fail(error);
}

BOOL QueryServiceStatus(SC_HANDLE handle, SERVICE_STATUS* status) {
  if (Faulted("QueryServiceStatus"))
    return FALSE;
  auto service = Checked(handle, SERVICE_QUERY_STATUS);
  if (!service)
    return FALSE;
  if (status == nullptr)
    return Fail(ERROR_INVALID_ADDRESS);
  // Even this read needs the lock, because LoadRuntime rewrites the record when it finds that the
  // service's process has ended.
  ServicesLock lock;
  *status = LoadRuntime(service->name).status;
  return TRUE;
}

BOOL QueryServiceStatusEx(SC_HANDLE handle, DWORD level, BYTE* buffer, DWORD size, DWORD* needed) {
  if (Faulted("QueryServiceStatusEx"))
    return FALSE;
  auto service = Checked(handle, SERVICE_QUERY_STATUS);
  if (!service)
    return FALSE;
  if (level != SC_STATUS_PROCESS_INFO)
    return Fail(ERROR_INVALID_LEVEL);
  if (needed == nullptr)
    return Fail(ERROR_INVALID_ADDRESS);
  *needed = sizeof(SERVICE_STATUS_PROCESS);
  // `needed` is already filled in here, so a first call with a null buffer and size 0 fails but
  // tells the caller how much to allocate.
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS))
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  ServicesLock lock;
  Runtime runtime = LoadRuntime(service->name);
  SERVICE_STATUS_PROCESS out{};
  // SERVICE_STATUS_PROCESS begins with the same seven DWORDs as SERVICE_STATUS, so one copy fills
  // them all.
  std::memcpy(&out, &runtime.status, sizeof(SERVICE_STATUS));
  // A service that reports STOPPED leaves its pid in the record, so the state decides whether the
  // pid is shown.
  out.dwProcessId = IsRunning(runtime) ? static_cast<DWORD>(runtime.pid) : 0;
  std::memcpy(buffer, &out, sizeof(out));
  return TRUE;
}

BOOL DeleteService(SC_HANDLE handle) {
  if (Faulted("DeleteService"))
    return FALSE;
  auto service = Checked(handle, DELETE);
  if (!service)
    return FALSE;
  ServicesLock lock;
  DWORD error = 0;
  auto config = LoadConfig(service->name, error);
  if (!config)
    return Fail(error);
  if (config->marked_for_delete)
    return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  // Nothing is removed yet, as the handle in use is itself a reference. A stopped service goes
  // with its last CloseServiceHandle; a running one goes after it stops and no handle is left.
  config->marked_for_delete = true;  // stored as the DeleteFlag value, as Windows does
  if (!SaveConfig(*config, error))
    return Fail(error);
  return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
  HANDLE raw = reinterpret_cast<HANDLE>(handle);
  // Looked up before the release because the name is needed afterwards; the shared pointer keeps
  // the object alive once its handle is gone.
  auto service = LookupService(handle);
  if (!service && !LookupHandleAs<ScmObject>(raw))
    return Fail(ERROR_INVALID_HANDLE);
  ReleaseHandle(raw);
  if (service) {
    ServicesLock lock;
    // The record is dropped first, or this process's own count would make the service look
    // referenced.
    DropHandleRecord(service->name);
    RemoveIfUnreferenced(service->name);
  }
  return TRUE;
}
