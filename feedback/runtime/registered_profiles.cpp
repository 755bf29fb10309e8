/*
 * Turns the registry's list of profiles into folder paths a caller can build on.
 * RegisteredProfileFolders walks the subkeys, whose names are SIDs, skips the three service
 * accounts and passes each other SID, with the open list key, to ProfileImagePath. An empty answer
 * from there leaves that profile out, so one damaged entry does not end the walk.
 */
#include "feedback/runtime/registered_profiles.h"

#include "common/api_text.h"
#include "platform/windows.h"

namespace {

constexpr const char16_t* kProfileList =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr DWORD kNameLength = 256;
constexpr DWORD kPathLength = 1024;

bool IsServiceAccount(const std::u16string& sid) {
  return sid == u"S-1-5-18" || sid == u"S-1-5-19" || sid == u"S-1-5-20";
}

// A profile's ProfileImagePath with its environment variables expanded; empty when missing.
std::u16string ProfileImagePath(HKEY list, const std::u16string& sid) {
  WCHAR raw[kPathLength] = {};
  // One WCHAR of the zeroed buffer is held back, because a registry string may be stored without
  // its terminator. A value too long for the rest fails the query, and the profile is skipped.
  DWORD size = sizeof(raw) - sizeof(WCHAR);
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(list, ApiText(sid), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return {};
  LSTATUS status = RegQueryValueExW(key, ApiText(u"ProfileImagePath"), nullptr, &type,
                                    reinterpret_cast<BYTE*>(raw), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  WCHAR expanded[kPathLength] = {};
  DWORD length = ExpandEnvironmentStringsW(raw, expanded, kPathLength);
  if (length == 0 || length > kPathLength)
    return {};
  std::u16string path = FromApi(expanded);
  // A bare drive root "C:\" shrinks to "C:" here and is then refused by the size test below.
  while (!path.empty() && path.back() == u'\\')
    path.pop_back();
  // Only a full path with a drive: "C:\Users\ana", never "" or a relative name.
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\')
    return {};
  return path;
}

}  // namespace

std::vector<std::u16string> RegisteredProfileFolders() {
  std::vector<std::u16string> folders;
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ApiText(std::u16string(kProfileList)), 0,
                    KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &list) != ERROR_SUCCESS)
    return folders;
  for (DWORD index = 0;; ++index) {
    WCHAR name[kNameLength] = {};
    // Set again in each round, because the call overwrites it with the length of the name it
    // returned.
    DWORD name_length = kNameLength;
    if (RegEnumKeyExW(list, index, name, &name_length, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS)
      break;
    std::u16string sid = FromApi(name, name_length);
    if (IsServiceAccount(sid))
      continue;
    std::u16string folder = ProfileImagePath(list, sid);
    if (!folder.empty())
      folders.push_back(folder);
  }
  RegCloseKey(list);
  return folders;
}
