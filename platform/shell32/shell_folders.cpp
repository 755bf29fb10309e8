// SHGetFolderPathW over the machine's users: a logged-on user's folders lie in that user's
// profile, LocalSystem's in the system profile; the layout follows the profile's Windows version.
#include <sys/stat.h>

#include <cstring>
#include <system_error>

#include "platform/advapi32/tokens.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/sessions.h"
#include "platform/shell32/shell32.h"

namespace {

using namespace glint::platform;

// An empty user selects the system profile. The two Windows folders are answered first because
// they do not depend on the user; an unknown folder gives nullopt, which the caller turns into
// E_INVALIDARG.
std::optional<std::u16string> FolderOf(const std::u16string& user, int folder) {
  if (folder == CSIDL_WINDOWS)
    return u"C:\\Windows";
  if (folder == CSIDL_SYSTEM)
    return u"C:\\Windows\\system32";
  std::u16string profile = user.empty() ? glint::machine::SystemProfileFolder()
                                        : glint::machine::UserProfileFolder(user);
  // The old folder names need both a pre-Vista profile and a named user; the system profile gets
  // the AppData names on every version.
  bool old_layout = glint::machine::ProfileIsPreVista() && !user.empty();
  switch (folder) {
    case CSIDL_PROFILE:
      return profile;
    case CSIDL_APPDATA:
      return profile + (old_layout ? u"\\Application Data" : u"\\AppData\\Roaming");
    case CSIDL_LOCAL_APPDATA:
      return profile + (old_layout ? u"\\Local Settings\\Application Data" : u"\\AppData\\Local");
    default:
      return std::nullopt;
  }
}

// The folder exists, or is created with its parents when `create` says so.
bool VerifyFolder(const std::u16string& folder, bool create) {
  auto host = ResolveForFileCall(folder);
  if (!host)
    return false;
  // An existing path decides the result at once: a plain file of that name fails even with
  // `create`.
  struct stat info {};
  if (::stat(host->c_str(), &info) == 0)
    return S_ISDIR(info.st_mode);
  if (!create)
    return false;
  // With an error_code the call reports failure here instead of throwing.
  std::error_code error;
  std::filesystem::create_directories(*host, error);
  return !error;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE token, DWORD type, LPWSTR path) {
  DWORD saved_error = GetLastError();
  if (path != nullptr)
    path[0] = 0;
  if (auto fault = glint::machine::CheckFault("SHGetFolderPathW", std::string_view()))
    return HRESULT_FROM_WIN32(*fault);
  if (path == nullptr || (type != SHGFP_TYPE_CURRENT && type != SHGFP_TYPE_DEFAULT))
    return E_INVALIDARG;
  std::u16string user;
  // An explicit token wins over impersonation; with neither, the user stays empty.
  if (token != nullptr) {
    auto object = LookupHandleAs<TokenObject>(token);
    if (!object)
      return HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE);
    user = object->user;
  } else if (auto impersonated = ImpersonatedUser()) {
    user = *impersonated;
  }
  // The flags sit in the high byte: 0x801A (create, application data) becomes 0x1A.
  auto folder = FolderOf(user, csidl & ~CSIDL_FLAG_MASK);
  // The NUL needs a place too, so the longest accepted path is MAX_PATH - 1 characters.
  if (!folder || folder->size() >= MAX_PATH)
    return E_INVALIDARG;
  // CSIDL_FLAG_DONT_VERIFY short-circuits the check, so nothing is created when both flags are
  // given.
  bool verified = (csidl & CSIDL_FLAG_DONT_VERIFY) != 0 ||
                  VerifyFolder(*folder, (csidl & CSIDL_FLAG_CREATE) != 0);
  SetLastError(saved_error);
  if (!verified)
    return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
  std::memcpy(path, folder->c_str(), (folder->size() + 1) * sizeof(WCHAR));
  return S_OK;
}
