/*
 * Keeps a registry hive as a sorted map from folded key path to record and moves it between that
 * map and its text file. LoadHive and UpdateHive both go through LoadLocked, which reuses the
 * parsed copy while the file's identity matches and parses again when it does not. UpdateHive
 * changes a copy of that snapshot, writes it out and then puts it in the cache, so readers holding
 * an older snapshot never see it move. The cache is shared by the whole process under CacheMutex;
 * writers hold a machine lock for the hive as well.
 */
#include "platform/advapi32/registry_store.h"

#include <sys/stat.h>

#include <mutex>

#include "platform/machine/machine.h"
#include "platform/win/errors.h"

namespace glint::platform::registry {
namespace {

// Folds a to z only; other characters, accented letters included, stay as they are. Key lookup and
// value lookup both use this rule, so they agree on which names are equal.
char16_t UpperCase(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

struct CachedHive {
  std::uint64_t generation = ~0ull;
  ino_t inode = 0;
  std::int64_t mtime_ns = -1;
  off_t size = -1;
  std::shared_ptr<const HiveData> data;
};

// Allocated once and never freed, so the mutex still works if a static destructor calls in at
// exit.
std::mutex& CacheMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

CachedHive& Cache(Hive hive) {
  static CachedHive* caches = new CachedHive[2];
  return caches[hive == Hive::kLocalMachine ? 0 : 1];
}

const char* LockName(Hive hive) {
  return hive == Hive::kLocalMachine ? "registry-HKLM" : "registry-HKU";
}

struct FileIdentity {
  bool exists = false;
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  off_t size = 0;
};

// Any stat failure, not just a missing file, leaves exists false and the other fields zero.
FileIdentity Identify(const std::filesystem::path& file) {
  struct stat info {};
  FileIdentity id;
  if (::stat(file.c_str(), &info) != 0)
    return id;
  id.exists = true;
  id.inode = info.st_ino;
  // Seconds and nanoseconds in one number: 2 s and 5 ns give 2000000005.
  id.mtime_ns = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  id.size = info.st_size;
  return id;
}

// The cached copy when the file on disk is still the one it was parsed from, else a fresh
// parse. Must be called with CacheMutex held.
std::shared_ptr<const HiveData> LoadLocked(Hive hive, DWORD& error) {
  CachedHive& cache = Cache(hive);
  std::filesystem::path file = HiveFile(hive);
  // The identity is taken before the content is read. If another process replaces the file in
  // between, new content is cached under the old identity and the next call parses again; the
  // other order could tie old content to the new identity.
  FileIdentity id = Identify(file);
  // A modification time of -2 stands for a missing file, so an absent hive is cached as empty and
  // the cache goes stale once the file appears.
  if (cache.data && cache.generation == machine::Generation() && cache.inode == id.inode &&
      cache.mtime_ns == (id.exists ? id.mtime_ns : -2) && cache.size == id.size) {
    return cache.data;
  }
  auto data = std::make_shared<HiveData>();
  std::string bytes;
  if (id.exists && machine::ReadHostFile(file, bytes) && !ParseHive(hive, bytes, *data)) {
    // The cache is left as it was, so its identity still differs from the file's and the next call
    // parses again.
    error = ERROR_REGISTRY_CORRUPT;
    return nullptr;
  }
  cache.generation = machine::Generation();
  cache.inode = id.inode;
  cache.mtime_ns = id.exists ? id.mtime_ns : -2;
  cache.size = id.size;
  cache.data = data;
  return data;
}

std::u16string JoinRoot(Hive hive, std::u16string_view path) {
  std::u16string full(RootName(hive));
  if (!path.empty()) {
    full.push_back(u'\\');
    full.append(path);
  }
  return full;
}

}  // namespace

std::u16string_view RootName(Hive hive) {
  return hive == Hive::kLocalMachine ? u"HKEY_LOCAL_MACHINE" : u"HKEY_USERS";
}

std::filesystem::path HiveFile(Hive hive) {
  return machine::Root() / "registry" / (hive == Hive::kLocalMachine ? "HKLM.reg" : "HKU.reg");
}

std::u16string FoldPath(std::u16string_view path) {
  std::u16string folded(path);
  for (auto& c : folded)
    c = UpperCase(c);
  return folded;
}

bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (UpperCase(a[i]) != UpperCase(b[i]))
      return false;
  }
  return true;
}

const RegValue* KeyRecord::FindValue(std::u16string_view name) const {
  for (const auto& value : values) {
    if (NamesEqual(value.name, name))
      return &value;
  }
  return nullptr;
}

RegValue* KeyRecord::FindValue(std::u16string_view name) {
  return const_cast<RegValue*>(static_cast<const KeyRecord*>(this)->FindValue(name));
}

HiveData::HiveData() {
  // The root record, under the empty path, exists from the start; Create begins its walk there and
  // RemoveTree refuses to erase it.
  keys_[u""] = KeyRecord{};
}

// Only case is folded here. Create stores paths without doubled or trailing separators, so a path
// written with them finds nothing.
const KeyRecord* HiveData::Find(std::u16string_view path) const {
  auto it = keys_.find(FoldPath(path));
  return it == keys_.end() ? nullptr : &it->second;
}

KeyRecord* HiveData::Find(std::u16string_view path) {
  auto it = keys_.find(FoldPath(path));
  return it == keys_.end() ? nullptr : &it->second;
}

KeyRecord& HiveData::Create(std::u16string_view path, bool& created) {
  created = false;
  KeyRecord* record = &keys_[u""];
  // Empty components (doubled or trailing separators) name no key and are skipped.
  std::u16string prefix;
  std::size_t pos = 0;
  while (pos < path.size()) {
    std::size_t end = path.find(u'\\', pos);
    if (end == std::u16string_view::npos)
      end = path.size();
    std::u16string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty())
      continue;
    if (!prefix.empty())
      prefix.push_back(u'\\');
    prefix.append(part);
    // Keys are folded but the record keeps its spelling: with SOFTWARE present, creating
    // Software\Foo finds it, then stores SOFTWARE\Foo under SOFTWARE\FOO.
    auto [it, inserted] = keys_.try_emplace(FoldPath(prefix));
    if (inserted)
      it->second.path = prefix;
    // Overwritten at each component, so the caller learns about the last one only, not about
    // parents made on the way.
    created = inserted;
    record = &it->second;
    prefix = record->path;  // later components hang below the parent's stored spelling
  }
  return *record;
}

std::vector<const KeyRecord*> HiveData::Children(std::u16string_view path) const {
  std::vector<const KeyRecord*> children;
  std::u16string prefix = FoldPath(path);
  if (!prefix.empty())
    prefix += u'\\';
  for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
    if (it->first.compare(0, prefix.size(), prefix) != 0)
      break;
    if (it->first.size() > prefix.size() &&
        it->first.find(u'\\', prefix.size()) == std::u16string::npos)
      children.push_back(&it->second);
  }
  return children;
}

bool HiveData::HasChildren(std::u16string_view path) const {
  return !Children(path).empty();
}

void HiveData::RemoveTree(std::u16string_view path) {
  std::u16string folded = FoldPath(path);
  if (folded.empty())
    return;  // the root of a hive cannot be removed
  keys_.erase(folded);
  // The separator keeps siblings out: removing A drops A\B but not AB. A key such as "A B" sorts
  // between A and A\, so the subtree has to be sought by this prefix.
  std::u16string prefix = folded + u'\\';
  auto it = keys_.lower_bound(prefix);
  while (it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0)
    it = keys_.erase(it);
}

namespace {

// Every hive this module writes ends with a line break (UTF-16LE "\n" is 0A 00). A file that
// ends inside a line was cut short (a full disk, a copy interrupted): its last key or value is
// incomplete, so the whole hive is refused rather than read without what was lost.
bool EndsInsideLine(std::string_view bytes, std::size_t& last_line) {
  bool utf16 = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE';
  bool complete = utf16 ? bytes.size() % 2 == 0 && bytes.ends_with(std::string_view("\n\0", 2))
                        : bytes.ends_with('\n');
  if (complete)
    return false;
  last_line = 1;
  // UTF-16 is stepped two bytes at a time, so a 0A byte that is half of another character is not
  // counted as a line break.
  for (std::size_t i = 0; i < bytes.size(); i += utf16 ? 2 : 1) {
    if (bytes[i] == '\n' && (!utf16 || (i + 1 < bytes.size() && bytes[i + 1] == '\0')))
      ++last_line;
  }
  return true;
}

}  // namespace

bool ParseHive(Hive hive, std::string_view bytes, HiveData& data, RegTextError* error) {
  std::size_t last_line = 0;
  if (!bytes.empty() && EndsInsideLine(bytes, last_line)) {
    if (error) {
      error->line = last_line;
      error->message = "the file ends inside a line (it was cut short)";
    }
    return false;
  }
  auto ops = ParseRegText(bytes, error);
  if (!ops)
    return false;
  std::u16string root(RootName(hive));
  for (auto& op : *ops) {
    std::u16string_view path = op.key_path;
    // Matching the root name is not enough: HKEY_USERSX starts with HKEY_USERS, so the next
    // character must be a separator or the end.
    if (!NamesEqual(path.substr(0, root.size()), root) ||
        (path.size() > root.size() && path[root.size()] != u'\\')) {
      if (error)
        error->message = "a key outside the hive";
      return false;
    }
    // Drops the root name and its separator; the minimum covers a path that is the root name
    // alone, which becomes the empty path.
    path.remove_prefix(std::min(path.size(), root.size() + 1));
    bool created = false;
    KeyRecord& key = data.Create(path, created);
    if (op.kind == RegTextOperation::Kind::kValue) {
      // A value name repeated under one key, in whatever case, replaces the earlier value in its
      // place, so the last one wins.
      if (RegValue* existing = key.FindValue(op.value.name))
        *existing = std::move(op.value);
      else
        key.values.push_back(std::move(op.value));
    } else if (op.kind != RegTextOperation::Kind::kKey) {
      if (error)
        error->message = "deletions have no place in a hive file";
      // On failure data may already hold the keys read so far, so callers must discard it.
      return false;
    }
  }
  return true;
}

std::vector<RegKeyBlock> ExportTree(Hive hive, const HiveData& data, std::u16string_view path) {
  std::vector<RegKeyBlock> blocks;
  std::u16string folded = FoldPath(path);
  // For the empty path the prefix is empty too and matches every key, which is how SerializeHive
  // gets the whole hive.
  std::u16string prefix = folded.empty() ? folded : folded + u'\\';
  for (auto it = data.keys().lower_bound(folded); it != data.keys().end(); ++it) {
    if (it->first != folded && it->first.compare(0, prefix.size(), prefix) != 0)
      break;
    if (it->first.empty() && it->second.values.empty())
      continue;  // the bare hive root carries nothing worth a block
    blocks.push_back({JoinRoot(hive, it->second.path), it->second.values});
  }
  return blocks;
}

std::string SerializeHive(Hive hive, const HiveData& data) {
  return FormatRegText(ExportTree(hive, data, u""));
}

std::optional<RegTextError> HiveProblem(Hive hive) {
  std::string bytes;
  std::filesystem::path file = HiveFile(hive);
  if (!std::filesystem::exists(file))
    return std::nullopt;  // a hive never written is empty
  if (!machine::ReadHostFile(file, bytes))
    return RegTextError{0, "the file cannot be read"};
  HiveData data;
  RegTextError error;
  if (ParseHive(hive, bytes, data, &error))
    return std::nullopt;
  return error;
}

std::shared_ptr<const HiveData> LoadHive(Hive hive, DWORD& error) {
  std::lock_guard lock(CacheMutex());
  return LoadLocked(hive, error);
}

LONG UpdateHive(Hive hive, const std::function<LONG(HiveData&)>& change) {
  // The machine lock comes before CacheMutex, so readers in this process are not held up while a
  // writer waits for another process.
  machine::MachineLock machine_lock(LockName(hive));
  std::lock_guard lock(CacheMutex());
  DWORD error = ERROR_SUCCESS;
  auto current = LoadLocked(hive, error);
  if (!current)
    return static_cast<LONG>(error);
  auto copy = std::make_shared<HiveData>(*current);
  // Runs with CacheMutex held, which is not recursive: the callback must not call LoadHive or
  // UpdateHive.
  LONG result = change(*copy);
  if (result != static_cast<LONG>(ERROR_SUCCESS))
    return result;
  std::filesystem::path file = HiveFile(hive);
  std::error_code ignored;
  // A failure here is not reported by itself; the write below then fails and gives
  // ERROR_CANTWRITE.
  std::filesystem::create_directories(file.parent_path(), ignored);
  if (!machine::ReplaceHostFileDatedAfterOld(file, SerializeHive(hive, *copy)))
    return static_cast<LONG>(ERROR_CANTWRITE);
  // Still under the machine lock, so this is the identity of the file just written and the next
  // load needs no parse.
  FileIdentity id = Identify(file);
  CachedHive& cache = Cache(hive);
  cache.generation = machine::Generation();
  cache.inode = id.inode;
  cache.mtime_ns = id.exists ? id.mtime_ns : -2;
  cache.size = id.size;
  cache.data = copy;
  return static_cast<LONG>(ERROR_SUCCESS);
}

}  // namespace glint::platform::registry
