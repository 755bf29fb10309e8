// The Service Control Manager (winsvc.h). Service configuration is registry data under
// HKLM\SYSTEM\CurrentControlSet\Services\<name>, as on Windows; the status of running services is
// runtime state in <machine>/state/services, shared by every process of the machine.
//
// Starting a service starts its image path as a detached host process with the current directory
// C:\Windows\system32 and the LocalSystem environment; that process alone can connect its
// dispatcher (StartServiceCtrlDispatcherW), and any other run of the program gets 1063. The
// dispatcher runs the control handler on the calling (main) thread and ServiceMain on a thread of
// its own; a control sent from another process reaches the handler. A service's standard output
// and error go nowhere, as on Windows; a machine whose profile sets [services] output = file
// keeps them in <machine>/state/services/<name>.log, held under [services] output_limit_kb
// (1024 KiB by default; the part before is <name>.log.1).
#pragma once

#include <functional>
#include <string>

#include "platform/kernel32/files.h"  // DELETE and the other standard rights
#include "platform/win/errors.h"
#include "platform/win/types.h"

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
struct SERVICE_STATUS_HANDLE__;
using SERVICE_STATUS_HANDLE = SERVICE_STATUS_HANDLE__*;

inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x2;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x10;
inline constexpr DWORD SERVICE_WIN32_SHARE_PROCESS = 0x20;
inline constexpr DWORD SERVICE_INTERACTIVE_PROCESS = 0x100;

inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;

inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;
inline constexpr DWORD SERVICE_NO_CHANGE = 0xFFFFFFFF;

inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTINUE_PENDING = 5;
inline constexpr DWORD SERVICE_PAUSE_PENDING = 6;
inline constexpr DWORD SERVICE_PAUSED = 7;

inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_PAUSE = 2;
inline constexpr DWORD SERVICE_CONTROL_CONTINUE = 3;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr DWORD SERVICE_CONTROL_PARAMCHANGE = 6;
inline constexpr DWORD SERVICE_CONTROL_PRESHUTDOWN = 15;

inline constexpr DWORD SERVICE_ACCEPT_STOP = 0x1;
inline constexpr DWORD SERVICE_ACCEPT_PAUSE_CONTINUE = 0x2;
inline constexpr DWORD SERVICE_ACCEPT_SHUTDOWN = 0x4;
inline constexpr DWORD SERVICE_ACCEPT_PARAMCHANGE = 0x8;
inline constexpr DWORD SERVICE_ACCEPT_PRESHUTDOWN = 0x100;

inline constexpr DWORD SC_MANAGER_CONNECT = 0x1;
inline constexpr DWORD SC_MANAGER_CREATE_SERVICE = 0x2;
inline constexpr DWORD SC_MANAGER_ENUMERATE_SERVICE = 0x4;
inline constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;

inline constexpr DWORD SERVICE_QUERY_CONFIG = 0x1;
inline constexpr DWORD SERVICE_CHANGE_CONFIG = 0x2;
inline constexpr DWORD SERVICE_QUERY_STATUS = 0x4;
inline constexpr DWORD SERVICE_ENUMERATE_DEPENDENTS = 0x8;
inline constexpr DWORD SERVICE_START = 0x10;
inline constexpr DWORD SERVICE_STOP = 0x20;
inline constexpr DWORD SERVICE_PAUSE_CONTINUE = 0x40;
inline constexpr DWORD SERVICE_INTERROGATE = 0x80;
inline constexpr DWORD SERVICE_USER_DEFINED_CONTROL = 0x100;
inline constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr DWORD SERVICE_CONFIG_DESCRIPTION = 1;
inline constexpr DWORD SC_STATUS_PROCESS_INFO = 0;
inline constexpr DWORD ERROR_INVALID_LEVEL = 124;
inline constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};
static_assert(sizeof(SERVICE_STATUS) == 28);

struct SERVICE_STATUS_PROCESS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
  DWORD dwProcessId;
  DWORD dwServiceFlags;
};

struct SERVICE_DESCRIPTIONW {
  LPWSTR lpDescription;
};

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);
using LPHANDLER_FUNCTION_EX = DWORD (*)(DWORD control,
                                        DWORD event_type,
                                        LPVOID event_data,
                                        LPVOID context);

struct SERVICE_TABLE_ENTRYW {
  LPWSTR lpServiceName;
  LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// OpenSCManagerW: a database other than NULL/"ServicesActive" fails ("ServicesFailed" 1065,
// anything else 123). Every caller is an administrator on the emulated machine.
SC_HANDLE OpenSCManagerW(LPCWSTR machine_name, LPCWSTR database_name, DWORD desired_access);
// OpenServiceW: case-insensitive name; unknown 1060; empty or with '/' or '\' 123; bad SCM
// handle 6. A service marked for deletion can still be opened.
SC_HANDLE OpenServiceW(SC_HANDLE scm, LPCWSTR service_name, DWORD desired_access);
// CreateServiceW: needs SC_MANAGER_CREATE_SERVICE (5); existing name 1073 (1072 when marked for
// deletion); display name in use 1078; empty name or image path, bad type or start type 87; name
// with a slash 123. NULL account = LocalSystem. The new service is stopped.
SC_HANDLE CreateServiceW(SC_HANDLE scm,
                         LPCWSTR service_name,
                         LPCWSTR display_name,
                         DWORD desired_access,
                         DWORD service_type,
                         DWORD start_type,
                         DWORD error_control,
                         LPCWSTR binary_path,
                         LPCWSTR load_order_group,
                         DWORD* tag_id,
                         LPCWSTR dependencies,
                         LPCWSTR account,
                         LPCWSTR password);
// ChangeServiceConfigW: SERVICE_NO_CHANGE and NULL strings keep a field. Needs
// SERVICE_CHANGE_CONFIG (5); marked for deletion 1072; display name in use 1078.
BOOL ChangeServiceConfigW(SC_HANDLE service,
                          DWORD service_type,
                          DWORD start_type,
                          DWORD error_control,
                          LPCWSTR binary_path,
                          LPCWSTR load_order_group,
                          DWORD* tag_id,
                          LPCWSTR dependencies,
                          LPCWSTR account,
                          LPCWSTR password,
                          LPCWSTR display_name);
// ChangeServiceConfig2W (SERVICE_CONFIG_DESCRIPTION only): a text replaces the description, an
// empty text removes it, NULL keeps it. Unknown level 124; needs SERVICE_CHANGE_CONFIG.
BOOL ChangeServiceConfig2W(SC_HANDLE service, DWORD info_level, LPVOID info);
// StartServiceW: returns once the service process's dispatcher has connected and created the
// ServiceMain thread. Needs SERVICE_START (5); disabled 1058; marked for deletion 1072; running
// 1056; image missing 2 (or 3, 193); no dispatcher within the pipe time-out (30 s, or
// HKLM\SYSTEM\CurrentControlSet\Control\ServicesPipeTimeout ms) or a process that ends before
// connecting 1053.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// ControlService: control without a right 87; right missing 5; stopped 1062; start or stop
// pending 1061; not accepted 1052 (INTERROGATE is always accepted); handler busy for 30 s 1053.
// `status` is filled for success, 1052, 1061 and 1062.
BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status);
// Needs SERVICE_QUERY_STATUS (5).
BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status);
// SC_STATUS_PROCESS_INFO only (124 otherwise); a buffer under 36 bytes 122 with the size needed.
BOOL QueryServiceStatusEx(SC_HANDLE service,
                          DWORD info_level,
                          BYTE* buffer,
                          DWORD buffer_size,
                          DWORD* bytes_needed);
// DeleteService: needs DELETE (5); already marked 1072. Marks the service; it is removed once it
// is not running and every handle to it is closed.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

// StartServiceCtrlDispatcherW: not started by the SCM 1063 at once; a second call 1056; an
// empty table 87. Returns TRUE after the service has reported SERVICE_STOPPED.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* table);
// Outside a service process of this emulation: 0 with 1083 (ERROR_SERVICE_NOT_IN_EXE).
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR service_name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExW(LPCWSTR service_name,
                                                    LPHANDLER_FUNCTION_EX handler,
                                                    LPVOID context);
// SetServiceStatus: bad handle 6; a state outside 1..7 13. Stored as reported.
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status);

namespace glint::platform {

// What the machine does for its services when Windows shuts down (not an API of Windows itself;
// the machine tool and tests use it): every running service that accepts pre-shutdown
// (SERVICE_ACCEPT_PRESHUTDOWN) receives SERVICE_CONTROL_PRESHUTDOWN; once those have stopped (or
// 20 s of real time have passed, as Windows waits out its pre-shutdown time-out), every running
// service that accepts shutdown (SERVICE_ACCEPT_SHUTDOWN) receives SERVICE_CONTROL_SHUTDOWN,
// each handled before the next is sent. `observe`, when given, hears of every control sent: the
// error ControlService would give (0 when handled) and the status after it. Returns how many
// controls were handled.
struct ShutdownControlReport {
  std::u16string service;
  DWORD control = 0;
  DWORD error = 0;
  SERVICE_STATUS status{};
};
int SendSystemShutdownControls(
    const std::function<void(const ShutdownControlReport&)>& observe = {});

}  // namespace glint::platform
