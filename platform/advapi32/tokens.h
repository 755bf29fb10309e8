// Access tokens and impersonation (processthreadsapi.h, securitybaseapi.h). A token belongs to
// the user of the process it was opened from: a logged-on user for that user's explorer.exe,
// LocalSystem for every other process of the machine (the services, their tasks, and the tools
// and tests that administer the machine). Impersonation is per thread, as on Windows.
#pragma once

#include <optional>
#include <string>

#include "platform/kernel32/handles.h"
#include "platform/win/types.h"

inline constexpr DWORD TOKEN_ASSIGN_PRIMARY = 0x1;
inline constexpr DWORD TOKEN_DUPLICATE = 0x2;
inline constexpr DWORD TOKEN_IMPERSONATE = 0x4;
inline constexpr DWORD TOKEN_QUERY = 0x8;
inline constexpr DWORD TOKEN_ALL_ACCESS = 0xF01FF;

// OpenProcessToken: a process handle from OpenProcess or GetCurrentProcess(); another handle
// gives ERROR_INVALID_HANDLE (6), a null output pointer ERROR_NOACCESS (998).
BOOL OpenProcessToken(HANDLE process, DWORD desired_access, HANDLE* token);
// ImpersonateLoggedOnUser: the calling thread acts as the token's user until RevertToSelf.
// A handle that is not a token gives ERROR_INVALID_HANDLE (6).
BOOL ImpersonateLoggedOnUser(HANDLE token);
// RevertToSelf: the thread acts as the process's user again; TRUE also without impersonation.
BOOL RevertToSelf();

namespace glint::platform {

// A process opened by OpenProcess, and the user it runs as (empty: LocalSystem).
class OpenedProcess : public KernelObject {
 public:
  OpenedProcess(DWORD id, std::u16string user) : id(id), user(std::move(user)) {}
  DWORD id;
  std::u16string user;
};

class TokenObject : public KernelObject {
 public:
  explicit TokenObject(std::u16string user) : user(std::move(user)) {}
  std::u16string user;  // empty: LocalSystem
};

// The user whose token the calling thread impersonates, or nullopt when it does not
// impersonate (it then acts as the process's user, LocalSystem). An empty user is LocalSystem.
std::optional<std::u16string> ImpersonatedUser();

}  // namespace glint::platform
