#include "common/policy_file.h"

#include <climits>
#include <mutex>
#include <string>

#include "common/wide_text.h"
#include "platform/windows.h"

namespace {

constexpr char kPolicySuffix[] = "\\Quillmk\\Glint\\mms.cfg";

// Blanks, control characters and every byte from 0x80 up (negative as a signed char) are
// trimmed from both ends of keys and values.
bool IsTrimmed(char c) {
  return static_cast<signed char>(c) <= 32;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsTrimmed(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsTrimmed(text.back()))
    text.remove_suffix(1);
  return text;
}

void ParseLine(std::string_view line, std::list<PolicyEntry>& entries) {
  // A NUL ends the line's text.
  line = line.substr(0, line.find('\0'));
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos)
    return;
  std::string_view key = Trim(line.substr(0, eq));
  std::string_view value = Trim(line.substr(eq + 1));
  if (key.empty() || value.empty())
    return;
  // The last occurrence wins and takes that occurrence's position.
  entries.remove_if([&](const PolicyEntry& entry) { return entry.key.view() == key; });
  entries.push_back({OwnedString(key), OwnedString(value)});
}

// Reads the whole file with the sharing of a CRT read open (others may read, nobody writes).
// Returns false when it cannot be opened; `missing` tells whether it simply is not there.
bool ReadPolicyBytes(const std::u16string& path, std::string& bytes, bool& missing) {
  missing = false;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    return false;
  }
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr) != 0) && got > 0)
    bytes.append(buffer, got);
  CloseHandle(file);
  return ok;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
  DWORD written = 0;
  return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

struct PathCache {
  std::mutex mutex;
  OwnedString path;
};

PathCache& GetPathCache() {
  static PathCache* cache = new PathCache();
  return *cache;
}

}  // namespace

PolicyFile::PolicyFile(const OwnedString& path) : path_(path) {
  (void)Load();
}

std::list<PolicyEntry> PolicyFile::ParseContent(std::string_view bytes) {
  std::list<PolicyEntry> entries;
  std::size_t start = 0, i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (c == '\n' || c == '\r') {
      ParseLine(bytes.substr(start, i - start), entries);
      // After a CR the next byte is the second half of the line break, whatever it is.
      i += (c == '\r' && i + 1 < bytes.size()) ? 2 : 1;
      start = i;
      continue;
    }
    ++i;
  }
  ParseLine(bytes.substr(start), entries);
  return entries;
}

bool PolicyFile::Load() {
  if (path_.empty())
    return false;
  std::string bytes;
  bool missing = false;
  if (!ReadPolicyBytes(Utf8ToWide(path_.view()), bytes, missing)) {
    load_outcome_ = missing ? LoadOutcome::kMissing : LoadOutcome::kNotParsed;
    return false;
  }
  file_was_empty_ = bytes.empty();
  if (bytes.size() < 4) {
    encoding_mark_ = kNothingRead;
    load_outcome_ = LoadOutcome::kNotParsed;
    return false;
  }
  std::string_view content = bytes;
  if (content.substr(0, 3) == "\xEF\xBB\xBF") {
    encoding_mark_ = kUtf8Mark;
    content.remove_prefix(3);
  } else if (content.substr(0, 2) == "\xFE\xFF" || content.substr(0, 2) == "\xFF\xFE") {
    encoding_mark_ = kUtf16Mark;
    load_outcome_ = LoadOutcome::kNotParsed;
    return false;
  } else {
    encoding_mark_ = kNoMark;
  }
  entries_ = ParseContent(content);
  load_outcome_ = LoadOutcome::kParsed;
  return true;
}

const OwnedString& PolicyFile::Get(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.key.view() == key)
      return entry.value;
  }
  return empty_;
}

void PolicyFile::Set(std::string_view key, std::string_view value) {
  for (auto& entry : entries_) {
    if (entry.key.view() == key) {
      entry.value = OwnedString(value);
      return;
    }
  }
  entries_.push_back({OwnedString(key), OwnedString(value)});
}

bool PolicyFile::Save() {
  if (path_.empty())
    return false;
  // A file we could not read (a UTF-16 file, a few bytes, or held open by a writer at load
  // time) may hold settings we do not know; writing our list over it would lose them.
  if (load_outcome_ == LoadOutcome::kNotParsed && !file_was_empty_)
    return false;
  std::string content;
  for (const auto& entry : entries_)
    content += entry.key.str() + "=" + entry.value.str() + "\r\n";
  std::u16string target = Utf8ToWide(path_.view());
  std::u16string temp = target + u"." + WideNumber(GetCurrentProcessId()) + u".tmp";
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool written = WriteAll(file, content) && FlushFileBuffers(file);
  CloseHandle(file);
  if (!written || !MoveFileExW(temp.c_str(), target.c_str(),
                               MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

const OwnedString& PolicyFilePath() {
  PathCache& cache = GetPathCache();
  std::lock_guard lock(cache.mutex);
  if (!cache.path.empty())
    return cache.path;
  WCHAR folder[MAX_PATH] = {};
  UINT length = GetSystemWow64DirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    length = GetSystemDirectoryW(folder, MAX_PATH);
  if (length == 0 || length >= MAX_PATH)
    return cache.path;  // stays empty; a later call tries again
  std::u16string wide(folder, length);
  std::u16string suffix = Utf8ToWide(kPolicySuffix);
  wide += suffix.substr(0, MAX_PATH - 1 - std::min<std::size_t>(wide.size(), MAX_PATH - 1));
  std::string utf8;
  if (WideToUtf8(wide, utf8) && cache.path.empty())
    cache.path = OwnedString(utf8);
  return cache.path;
}

void ResetPolicyFilePathForTesting() {
  PathCache& cache = GetPathCache();
  std::lock_guard lock(cache.mutex);
  cache.path = OwnedString();
}

bool ParsePolicyBool(std::string_view text) {
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "t" || lower == "yes" || lower == "y")
    return true;
  // The leading signed decimal number, saturating beyond 32 bits (so a long number is not 0).
  std::size_t i = 0;
  while (i < lower.size() && (lower[i] == ' ' || (lower[i] >= '\t' && lower[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < lower.size() && (lower[i] == '+' || lower[i] == '-'))
    negative = lower[i++] == '-';
  long long n = 0;
  for (; i < lower.size() && lower[i] >= '0' && lower[i] <= '9'; ++i) {
    n = n * 10 + (lower[i] - '0');
    if (n > static_cast<long long>(INT_MAX) + 1)
      n = static_cast<long long>(INT_MAX) + 1;
  }
  return (negative ? -n : n) != 0;
}
