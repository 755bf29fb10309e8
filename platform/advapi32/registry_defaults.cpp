// The registry of a fresh Windows 10 machine, as far as this project reads it.
#include "platform/advapi32/registry_store.h"
#include "platform/win/errors.h"

namespace glint::platform::registry {
namespace {

// One seeded value: `type` decides which of `text` and `number` is read, and the other one is
// ignored. `key` is relative to the root of `hive`, so it carries no root name.
struct DefaultValue {
  Hive hive;
  const char16_t* key;
  const char16_t* name;
  DWORD type;
  const char16_t* text;  // REG_SZ / REG_EXPAND_SZ
  DWORD number;          // REG_DWORD
};

// Turns a table row into the raw bytes a registry value holds. Type 4 becomes four bytes, low byte
// first, so 10 gives 0A 00 00 00. Any other type is read as text, so `text` must not be null
// there.
std::string Bytes(const DefaultValue& v) {
  std::string data;
  if (v.type == 4) {
    for (int i = 0; i < 4; ++i)
      data.push_back(static_cast<char>((v.number >> (8 * i)) & 0xFF));
    return data;
  }
  for (const char16_t* p = v.text;; ++p) {
    // The zero unit is written before the loop tests it, so the terminator is part of the data:
    // "6.3" gives 8 bytes, and an empty string would still give 2.
    data.push_back(static_cast<char>(*p & 0xFF));
    data.push_back(static_cast<char>(*p >> 8));
    if (*p == 0)
      break;
  }
  return data;
}

constexpr const char16_t* kCurrentVersion = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
constexpr const char16_t* kProfileList =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";
constexpr const char16_t* kSystemProfile =
    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18";
// Lies in the users hive, so it starts with the SID instead of a root such as SOFTWARE. The SID
// equals kLocalSystemSid, whose hive is HKEY_CURRENT_USER by default.
constexpr const char16_t* kSystemShellFolders =
    u"S-1-5-18\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

const DefaultValue kDefaults[] = {
    {Hive::kLocalMachine, kCurrentVersion, u"ProductName", 1, u"Windows 10 Pro", 0},
    {Hive::kLocalMachine, kCurrentVersion, u"EditionID", 1, u"Professional", 0},
    {Hive::kLocalMachine, kCurrentVersion, u"CurrentVersion", 1, u"6.3", 0},
    {Hive::kLocalMachine, kCurrentVersion, u"CurrentBuild", 1, u"19045", 0},
    {Hive::kLocalMachine, kCurrentVersion, u"CurrentMajorVersionNumber", 4, nullptr, 10},
    {Hive::kLocalMachine, kCurrentVersion, u"CurrentMinorVersionNumber", 4, nullptr, 0},
    {Hive::kLocalMachine, kCurrentVersion, u"SystemRoot", 1, u"C:\\Windows", 0},
    {Hive::kLocalMachine, kProfileList, u"ProfilesDirectory", 2, u"%SystemDrive%\\Users", 0},
    {Hive::kLocalMachine, kProfileList, u"Default", 2, u"%SystemDrive%\\Users\\Default", 0},
    {Hive::kLocalMachine, kProfileList, u"Public", 2, u"%SystemDrive%\\Users\\Public", 0},
    {Hive::kLocalMachine, kSystemProfile, u"ProfileImagePath", 2,
     u"%systemroot%\\system32\\config\\systemprofile", 0},
    {Hive::kLocalMachine, kSystemProfile, u"Flags", 4, nullptr, 12},
    {Hive::kLocalMachine, kSystemProfile, u"State", 4, nullptr, 0},
    {Hive::kUsers, kSystemShellFolders, u"AppData", 1,
     u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming", 0},
    {Hive::kUsers, kSystemShellFolders, u"Local AppData", 1,
     u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Local", 0},
};

// Keys that exist on every machine without values of interest here.
const std::pair<Hive, const char16_t*> kDefaultKeys[] = {
    {Hive::kLocalMachine, u"SOFTWARE\\Classes"},
    {Hive::kLocalMachine, u"SOFTWARE\\Policies"},
    {Hive::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Services"},
    {Hive::kUsers, u".DEFAULT\\Software"},
};

// Adds the value only when the key has none of that name, so data already stored win over the
// defaults and a repeated run adds no duplicates.
void AddValue(HiveData& data, const std::u16string& path, const DefaultValue& value) {
  bool created = false;
  KeyRecord& key = data.Create(path, created);
  if (!key.FindValue(value.name))
    key.values.push_back({value.name, value.type, Bytes(value)});
}

// Fills one hive. Both tables mix hives, so rows for another hive are skipped.
LONG AddDefaults(Hive hive, bool is_64bit, HiveData& data) {
  bool created = false;
  for (const auto& [key_hive, path] : kDefaultKeys) {
    if (key_hive == hive)
      data.Create(path, created);
  }
  if (hive == Hive::kLocalMachine && is_64bit)
    data.Create(u"SOFTWARE\\WOW6432Node", created);
  for (const auto& value : kDefaults) {
    if (value.hive != hive)
      continue;
    std::u16string path = value.key;
    // On 64-bit each row of the version key is added twice. substr(8) drops "SOFTWARE", leaving
    // the part from "\Microsoft" on to follow WOW6432Node.
    AddValue(data, path, value);
    // 64-bit Windows keeps a copy of the version key in the 32-bit view.
    if (is_64bit && path == kCurrentVersion)
      AddValue(data, u"SOFTWARE\\WOW6432Node" + path.substr(8), value);
  }
  return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace

bool InitializeRegistryDefaults(bool is_64bit) {
  for (Hive hive : {Hive::kLocalMachine, Hive::kUsers}) {
    // Each hive gets its own update. If the first one fails, the function returns before kUsers is
    // tried.
    LONG rc = UpdateHive(hive, [&](HiveData& data) { return AddDefaults(hive, is_64bit, data); });
    if (rc != static_cast<LONG>(ERROR_SUCCESS))
      return false;
  }
  return true;
}

}  // namespace glint::platform::registry
