// The machine's registry store: one hive file per root in <machine>/registry/ in the `.reg`
// text form (HKLM.reg for HKEY_LOCAL_MACHINE, HKU.reg for HKEY_USERS with one subtree per user
// SID). Readers use a parsed copy cached by file identity (inode, date, size); writers take a
// machine lock, re-read, change and replace the file atomically, dating it after the file it
// replaces so that the identity never repeats, so concurrent writers in several processes lose
// nothing and a writer killed half-way leaves the old or the new content, never a torn file.
// The Reg* calls (registry.h) are the public API; this header is the layer below them, also
// used by the machine tool.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/advapi32/registry_format.h"
#include "platform/win/types.h"

namespace glint::platform::registry {

enum class Hive { kLocalMachine, kUsers };

// "HKEY_LOCAL_MACHINE" / "HKEY_USERS".
std::u16string_view RootName(Hive hive);
std::filesystem::path HiveFile(Hive hive);

struct KeyRecord {
  std::u16string path;  // below the hive root, with the case it was created with; "" is the root
  std::vector<RegValue> values;
  const RegValue* FindValue(std::u16string_view name) const;
  RegValue* FindValue(std::u16string_view name);
};

// Registry names compare without case; the registry orders subkeys by their upper-case form.
std::u16string FoldPath(std::u16string_view path);
bool NamesEqual(std::u16string_view a, std::u16string_view b);

class HiveData {
 public:
  HiveData();
  const KeyRecord* Find(std::u16string_view path) const;
  KeyRecord* Find(std::u16string_view path);
  // Creates the key and every missing key above it; `created` tells whether the key was new.
  KeyRecord& Create(std::u16string_view path, bool& created);
  // The immediate subkeys of `path` in the registry's order.
  std::vector<const KeyRecord*> Children(std::u16string_view path) const;
  bool HasChildren(std::u16string_view path) const;
  // Removes the key and its whole subtree.
  void RemoveTree(std::u16string_view path);
  const std::map<std::u16string, KeyRecord>& keys() const { return keys_; }

 private:
  std::map<std::u16string, KeyRecord> keys_;  // by FoldPath
};

// Loads the hive as text from `bytes` (paths must start with the hive's root name).
[[nodiscard]] bool ParseHive(Hive hive,
                             std::string_view bytes,
                             HiveData& data,
                             RegTextError* error = nullptr);
std::string SerializeHive(Hive hive, const HiveData& data);

// What is wrong with a hive's file (the line, from 1, and the problem), or nullopt when it reads
// well or does not exist yet. For reports to a person: the calls answer 1015 and no more.
std::optional<RegTextError> HiveProblem(Hive hive);

// The current content of a hive (an empty hive when its file does not exist yet). Null with
// ERROR_REGISTRY_CORRUPT (1015) in `error` when the file cannot be parsed.
std::shared_ptr<const HiveData> LoadHive(Hive hive, DWORD& error);

// Read-modify-write of a hive under its machine lock. `change` works on a private copy; when it
// returns ERROR_SUCCESS the copy is stored, otherwise nothing is written and its code returned.
// A store that cannot be written gives ERROR_CANTWRITE (1013); a damaged store is never
// overwritten (ERROR_REGISTRY_CORRUPT).
LONG UpdateHive(Hive hive, const std::function<LONG(HiveData&)>& change);

// The key blocks of `path` and its subtree as `.reg` text, root name included.
std::vector<RegKeyBlock> ExportTree(Hive hive, const HiveData& data, std::u16string_view path);

// The physical path of `path` (below the hive root) in the 32-bit or the 64-bit view: on the
// 32-bit view HKLM\SOFTWARE\X lies at SOFTWARE\WOW6432Node\X unless X is a shared key.
std::u16string ViewPath(Hive hive, const std::u16string& path, bool view32);

// The keys and values a fresh Windows 10 machine has that this project relies on (profile list
// of LocalSystem, its shell folders, the service database key). Values that exist are kept.
[[nodiscard]] bool InitializeRegistryDefaults(bool is_64bit);

}  // namespace glint::platform::registry
