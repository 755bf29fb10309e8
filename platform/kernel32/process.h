// Processes (processthreadsapi.h). A process of the emulated machine is a real host process: a
// Windows program path is mapped to its host file, the command line is split into argv as the
// C runtime of Windows splits it, and the Windows environment and current directory travel in
// host variables (GLINT_ENV_*, GLINT_CWD) together with the machine (GLINT_MACHINE).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/win/types.h"

inline constexpr DWORD DEBUG_PROCESS = 0x1;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
inline constexpr DWORD DETACHED_PROCESS = 0x8;
inline constexpr DWORD CREATE_NEW_CONSOLE = 0x10;
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x400;
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;

struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX;
  DWORD dwY;
  DWORD dwXSize;
  DWORD dwYSize;
  DWORD dwXCountChars;
  DWORD dwYCountChars;
  DWORD dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  BYTE* lpReserved2;
  HANDLE hStdInput;
  HANDLE hStdOutput;
  HANDLE hStdError;
};

struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};

// CreateProcessW: starts `application` (or, when it is NULL, the program that `command_line`
// starts with) as a detached host process that inherits no handles. `command_line` is the new
// process's command line. A NULL environment or directory means the caller's. Failures: the
// program missing (ERROR_FILE_NOT_FOUND 2), a folder of its path missing (ERROR_PATH_NOT_FOUND
// 3), a file that is not a program (ERROR_BAD_EXE_FORMAT 193), a folder or a file that cannot be
// run (ERROR_ACCESS_DENIED 5), a current directory that does not exist (ERROR_DIRECTORY 267),
// NULL command line and application (ERROR_INVALID_PARAMETER 87).
BOOL CreateProcessW(LPCWSTR application,
                    LPWSTR command_line,
                    SECURITY_ATTRIBUTES* process_security,
                    SECURITY_ATTRIBUTES* thread_security,
                    BOOL inherit_handles,
                    DWORD flags,
                    LPVOID environment,
                    LPCWSTR current_directory,
                    STARTUPINFOW* startup,
                    PROCESS_INFORMATION* information);

// The pseudo handle (HANDLE)-1 of the calling process; it need not be closed.
HANDLE GetCurrentProcess();
// Ends the process at once with `exit_code`; no static destructors run (Windows runs no CRT
// exit handlers for ExitProcess called past the CRT either).
[[noreturn]] void ExitProcess(UINT exit_code);
// STILL_ACTIVE (259) while the process runs, then its exit code. Bad handle → FALSE, GLE 6.
BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code);
// Kills the process; its exit code becomes `exit_code`. Bad handle → FALSE, GLE 6.
BOOL TerminateProcess(HANDLE process, UINT exit_code);
DWORD GetProcessId(HANDLE process);

namespace glint::platform {

// The C runtime's rules for splitting a command line (argv[0] up to the closing quote or the
// first blank, with no backslash rules; then 2n backslashes + quote → n backslashes and a quote
// toggle, 2n+1 → n backslashes and a literal quote, "" inside quotes → a literal quote).
std::vector<std::u16string> SplitCommandLine(std::u16string_view command_line);

// What is needed to start a host process for the emulated machine; used by CreateProcessW and by
// the service control manager.
struct HostLaunch {
  std::filesystem::path program;                                       // host file
  std::vector<std::u16string> arguments;                               // argv, argv[0] included
  std::vector<std::pair<std::u16string, std::u16string>> environment;  // Windows environment
  std::u16string current_directory;                                    // Windows path
  std::filesystem::path host_directory;  // where the host process starts
  std::vector<std::pair<std::string, std::string>> extra_host_variables;
  std::optional<std::filesystem::path> output_file;  // stdout and stderr (appended)
  // When not 0, the output file is kept under this many bytes: a drain process writes it and,
  // before it would grow past the limit, renames it to "<file>.1" and begins a new one.
  std::uint64_t output_limit = 0;
  // A daemon is reparented away from the starter (a service is not the child of whoever asked
  // the SCM to start it); its exit status is then not available to the starter.
  bool daemon = false;
};

struct HostProcessId {
  int pid = 0;
  std::uint64_t start_ticks = 0;  // tells a reused pid apart
};

// Checks the program file and starts it. On failure returns nullopt with the Windows error.
std::optional<HostProcessId> LaunchHostProcess(const HostLaunch& launch, DWORD& error);
// Checks a program file as CreateProcessW does (2, 3, 5, 193) and makes it runnable on the host.
[[nodiscard]] bool PrepareProgramFile(const std::filesystem::path& program, DWORD& error);
// True while the host process runs (a zombie or a reused pid counts as ended).
bool HostProcessAlive(const HostProcessId& id);
std::uint64_t HostProcessStartTicks(int pid);

// Hands a program's full 32-bit exit code to the process that started it with CreateProcessW
// (a host exit status keeps only 8 bits). ExitProcess calls it; so should a program's main.
void RecordExitCode(int code);

}  // namespace glint::platform
