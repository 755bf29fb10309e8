/*
 * Works out the player's per-user folders on Windows, creates folders and lists their entries. The
 * folder getters share one process-wide set of cached strings and return references into it, so
 * the first successful call settles the answer for later calls, from other manager objects too,
 * until the caches are reset. The constructor reads one policy setting, which
 * GetAppDataPlayerFolder uses to choose its base. ListFolder sorts what it finds with
 * CompareEntryNames.
 */
#include "common/file_manager.h"

#include <climits>
#include <cstring>
#include <new>

#include "common/api_text.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "platform/windows.h"

namespace SASM {
namespace {

// In the folder fields an empty string means "not computed yet": a getter whose conversion to
// UTF-8 fails leaves its field empty and tries again on the next call.
struct FolderCaches {
  OwnedString separator;
  OwnedString asset_cache;
  OwnedString cache;
  OwnedString app_data_player;
  OwnedString private_data;
};

// Filled on first use; in the feedback service that happens on one thread before the workers
// start, so no lock is taken.
FolderCaches& Caches() {
  // Never deleted, so references handed out by the getters stay valid even while static objects
  // are destroyed at exit.
  static auto* caches = new FolderCaches();
  return *caches;
}

// Roaming application data + suffix, cached. A failed folder query leaves the base empty.
const OwnedString& RoamingFolder(OwnedString& cache, const char16_t* suffix) {
  if (!cache.empty())
    return cache;
  WCHAR base[MAX_PATH] = {};
  (void)SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, base);
  std::string utf8;
  if (WideToUtf8(FromApi(base) + suffix, utf8) && cache.empty())
    cache = OwnedString(utf8);
  return cache;
}

// The current user's "Shell Folders" value, without a trailing separator; empty when absent.
std::u16string ShellFolderValue(const char16_t* value_name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(
          HKEY_CURRENT_USER,
          ApiText(u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders"), 0,
          KEY_READ, &key) != ERROR_SUCCESS)
    return {};
  // Zeroed and one unit longer than the size passed to the query, so a value stored without its
  // terminator still ends in NUL.
  WCHAR buffer[MAX_PATH + 1] = {};
  DWORD size = MAX_PATH * sizeof(WCHAR);
  DWORD type = 0;
  LSTATUS status = RegQueryValueExW(key, ApiText(value_name), nullptr, &type,
                                    reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
    return {};
  std::u16string value = FromApi(buffer);
  // The caller appends a suffix that starts with a backslash; "D:\Data\" would otherwise give a
  // doubled separator.
  if (!value.empty() && (value.back() == u'\\' || value.back() == u'/'))
    value.pop_back();
  return value;
}

bool IsNumericName(std::string_view name) {
  for (char c : name) {
    if (c < '0' || c > '9')
      return false;
  }
  return true;
}

// Expects a name that passed IsNumericName; the empty name gives 0. The limit is tested after each
// digit, so the 64-bit value cannot overflow however long the name is: "2147483648" returns
// 2147483647.
long NumericValue(std::string_view name) {
  long long value = 0;
  for (char c : name) {
    value = value * 10 + (c - '0');
    if (value > INT_MAX)
      return INT_MAX;
  }
  return static_cast<long>(value);
}

}  // namespace

WindowsFileManager::WindowsFileManager() {
  PolicyFile policy(PolicyFilePath());
  enable_local_app_data_ = ParsePolicyBool(policy.Get("EnableLocalAppData").view());
}

const OwnedString& WindowsFileManager::GetPathSeparator() {
  Caches().separator = OwnedString("\\");
  return Caches().separator;
}

const OwnedString& WindowsFileManager::GetAssetCacheFolder() {
  return RoamingFolder(Caches().asset_cache, u"\\Tessel\\Glint Player\\AssetCache");
}

const OwnedString& WindowsFileManager::GetCacheFolder() {
  return RoamingFolder(Caches().cache, u"\\Tessel\\Glint Player\\TGCache");
}

const OwnedString& WindowsFileManager::GetPrivateDataFolder() {
  return RoamingFolder(Caches().private_data, u"\\Tessel\\Glint Player\\TPSPrivateData2");
}

const OwnedString& WindowsFileManager::GetAppDataPlayerFolder() {
  OwnedString& cache = Caches().app_data_player;
  if (!cache.empty())
    return cache;
  int folder = enable_local_app_data_ ? CSIDL_LOCAL_APPDATA : CSIDL_APPDATA;
  WCHAR base[MAX_PATH] = {};
  std::u16string path;
  // The create flag has the shell make a missing base folder; the registry value is read when that
  // call fails.
  if (SUCCEEDED(
          SHGetFolderPathW(nullptr, folder | CSIDL_FLAG_CREATE, nullptr, SHGFP_TYPE_CURRENT, base)))
    path = FromApi(base);
  else
    path = ShellFolderValue(enable_local_app_data_ ? u"Local AppData" : u"AppData");
  std::string utf8;
  if (WideToUtf8(path + u"\\Quillmark\\Glint Player", utf8) && cache.empty())
    cache = OwnedString(utf8);
  return cache;
}

bool WindowsFileManager::CreateFolder(const OwnedString& parent, const OwnedString& name) {
  std::u16string wide_parent = Utf8ToWide(parent.view());
  std::u16string wide_name = Utf8ToWide(name.view());
  if (wide_parent.empty() || wide_name.empty())
    return false;
  // Every missing folder of the parent, from the outermost inwards; existing ones are no error.
  for (std::size_t at = wide_parent.find(u'\\', 3);; at = wide_parent.find(u'\\', at + 1)) {
    // The search starts at index 3 to pass the root "C:\". For "C:\a\b" the prefixes are "C:\a"
    // and then, when no separator is left, the whole parent. Failures are ignored here because the
    // last CreateDirectoryW decides the result.
    std::u16string prefix = wide_parent.substr(0, at);
    if (!prefix.empty() && prefix.back() != u':')
      (void)CreateDirectoryW(ApiText(prefix), nullptr);
    if (at == std::u16string::npos)
      break;
  }
  std::u16string full = wide_parent;
  if (full.back() != u'\\')
    full += u'\\';
  full += wide_name;
  return CreateDirectoryW(ApiText(full), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

std::unique_ptr<StringVector> WindowsFileManager::ListFolder(const OwnedString& folder) {
  auto names = std::unique_ptr<StringVector>(new (std::nothrow) StringVector());
  if (!names)
    return nullptr;
  std::u16string wide = Utf8ToWide(folder.view());
  if (wide.empty())
    return nullptr;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(ApiText(wide + u"\\*"), &data);
  // An unreadable or missing folder gives an empty list, not null.
  if (find == INVALID_HANDLE_VALUE)
    return names;
  // The first entry of an ordinary folder is "." and is not recorded.
  while (FindNextFileW(find, &data)) {
    std::string name;
    if (!WideToUtf8(FromApi(data.cFileName), name))
      continue;
    // A failed append discards the whole list, so a caller never takes a partial listing for a
    // full one.
    if (!names->Append(OwnedString(name))) {
      FindClose(find);
      return nullptr;
    }
  }
  FindClose(find);
  names->Sort(CompareEntryNames);
  return names;
}

// Sorts "log", "log1", "9", "10" in that order. "7" and "007" compare equal, so their relative
// order is not settled here.
int CompareEntryNames(const OwnedString& a, const OwnedString& b) {
  bool a_numeric = IsNumericName(a.view());
  bool b_numeric = IsNumericName(b.view());
  if (a_numeric && b_numeric) {
    long x = NumericValue(a.view()), y = NumericValue(b.view());
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  if (a_numeric != b_numeric)
    return a_numeric ? 1 : -1;
  int order = std::memcmp(a.c_str(), b.c_str(), std::min(a.size(), b.size()));
  if (order != 0)
    return order < 0 ? -1 : 1;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Assigns in place, so references returned earlier remain valid but now see the emptied strings.
void ResetFileManagerCachesForTesting() {
  Caches() = FolderCaches();
}

}  // namespace SASM
