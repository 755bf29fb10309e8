/*
 * Hands out tokens that carry just a user name and keeps, per thread, the name being impersonated.
 * OpenProcessToken copies the name from an opened process into a new token,
 * ImpersonateLoggedOnUser copies it from the token into the thread's slot, and RevertToSelf
 * empties the slot that ImpersonatedUser reads.
 */
#include "platform/advapi32/tokens.h"

#include <system_error>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/machine/path_map.h"
#include "platform/machine/sessions.h"

namespace glint::platform {
namespace {

thread_local std::optional<std::u16string> impersonated;

// A logged-on user's profile exists while the user is logged on (the system loads it at logon),
// whatever the machine tool created for the session.
void EnsureProfileExists(const std::u16string& user) {
  DWORD error = 0;
  auto host = machine::MapToHost(machine::UserProfileFolder(user), false, error);
  // A folder that cannot be created is ignored here, so the token is still issued.
  std::error_code ignored;
  if (host)
    std::filesystem::create_directories(*host, ignored);
}

}  // namespace

std::optional<std::u16string> ImpersonatedUser() {
  return impersonated;
}

}  // namespace glint::platform

using namespace glint::platform;

BOOL OpenProcessToken(HANDLE process, DWORD, HANDLE* token) {
  if (FaultCall("OpenProcessToken"))
    return FALSE;
  if (token == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  std::u16string user;
  // The value -1 is the pseudo handle of the current process and is not looked up; `user` then
  // stays empty.
  if (process != reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1))) {
    auto object = LookupHandleAs<OpenedProcess>(process);
    if (!object) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    user = object->user;
  }
  if (!user.empty())
    EnsureProfileExists(user);
  *token = AllocateHandle(std::make_shared<TokenObject>(user));
  return TRUE;
}

BOOL ImpersonateLoggedOnUser(HANDLE token) {
  if (FaultCall("ImpersonateLoggedOnUser"))
    return FALSE;
  auto object = LookupHandleAs<TokenObject>(token);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The name is copied, so impersonation does not depend on the token object staying alive.
  impersonated = object->user;
  return TRUE;
}

BOOL RevertToSelf() {
  if (FaultCall("RevertToSelf"))
    return FALSE;
  impersonated.reset();
  return TRUE;
}
