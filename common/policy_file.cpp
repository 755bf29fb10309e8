#include "common/policy_file.h"

#include <algorithm>
#include <climits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/api_text.h"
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

// One line's key and value as the reader takes them, or nothing for a line it ignores.
std::optional<std::pair<std::string_view, std::string_view>> ReadLine(std::string_view line) {
  // A NUL ends the line's text.
  line = line.substr(0, line.find('\0'));
  std::size_t eq = line.find('=');
  if (eq == std::string_view::npos)
    return std::nullopt;
  std::string_view key = Trim(line.substr(0, eq));
  std::string_view value = Trim(line.substr(eq + 1));
  if (key.empty() || value.empty())
    return std::nullopt;
  return std::make_pair(key, value);
}

// Where each line lies in the content, without its line end. A line ends at LF, at CR or at the
// end; after a CR the next byte is the second half of the line break, whatever it is.
struct LineSpan {
  std::size_t start;
  std::size_t length;
};

std::vector<LineSpan> SplitLines(std::string_view bytes) {
  std::vector<LineSpan> lines;
  std::size_t start = 0, i = 0;
  while (i < bytes.size()) {
    char c = bytes[i];
    if (c == '\n' || c == '\r') {
      lines.push_back({start, i - start});
      i += (c == '\r' && i + 1 < bytes.size()) ? 2 : 1;
      start = i;
      continue;
    }
    ++i;
  }
  lines.push_back({start, bytes.size() - start});
  return lines;
}

// What must come before an appended line so that it starts a line of its own: nothing after LF;
// LF after a final CR (which would otherwise swallow the first byte of the new line); CR LF
// after a last line without an end.
std::string_view LineEndBeforeAppend(std::string_view content) {
  if (content.empty() || content.back() == '\n')
    return {};
  return content.back() == '\r' ? std::string_view("\n") : std::string_view("\r\n");
}

bool StartsWithUtf16Mark(std::string_view bytes) {
  return bytes.substr(0, 2) == "\xFE\xFF" || bytes.substr(0, 2) == "\xFF\xFE";
}

// Reads the whole file with the sharing of a CRT read open (others may read, nobody writes).
// Returns false when it cannot be opened; `missing` tells whether it simply is not there.
bool ReadPolicyBytes(const std::u16string& path, std::string& bytes, DWORD& error) {
  error = 0;
  HANDLE file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  char buffer[4096];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(file, buffer, sizeof(buffer), &got, nullptr) != 0) && got > 0)
    bytes.append(buffer, got);
  if (!ok)
    error = GetLastError();
  CloseHandle(file);
  return ok;
}

// Moves the new file over the old one. A reader that does not take the lock (the update run,
// the feedback service, "-isSAUEnabled") holds the file open for a moment, and a file that is
// open cannot be replaced: such a refusal is tried again for about half a second.
bool ReplaceWith(const std::u16string& temp, const std::u16string& target) {
  constexpr int kTries = 20;
  for (int i = 1;; ++i) {
    if (MoveFileExW(ApiText(temp), ApiText(target),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return true;
    if (GetLastError() != ERROR_SHARING_VIOLATION || i == kTries)
      return false;
    Sleep(25);
  }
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
  for (const LineSpan& span : SplitLines(bytes)) {
    auto line = ReadLine(bytes.substr(span.start, span.length));
    if (!line)
      continue;
    // The last occurrence wins and takes that occurrence's position.
    entries.remove_if([&](const PolicyEntry& entry) { return entry.key.view() == line->first; });
    entries.push_back({OwnedString(line->first), OwnedString(line->second)});
  }
  return entries;
}

bool PolicyFile::Load() {
  if (path_.empty())
    return false;
  std::string bytes;
  DWORD error = 0;
  if (!ReadPolicyBytes(Utf8ToWide(path_.view()), bytes, error)) {
    bool missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
    load_outcome_ = missing ? LoadOutcome::kMissing : LoadOutcome::kNotParsed;
    load_error_ = error;
    bytes_.clear();
    return false;
  }
  bytes_ = bytes;
  load_error_ = ERROR_INVALID_DATA;  // the reason a save gives for a file that was not parsed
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

namespace {

void SetIn(std::list<PolicyEntry>& entries, std::string_view key, std::string_view value) {
  for (auto& entry : entries) {
    if (entry.key.view() == key) {
      entry.value = OwnedString(value);
      return;
    }
  }
  entries.push_back({OwnedString(key), OwnedString(value)});
}

}  // namespace

void PolicyFile::Set(std::string_view key, std::string_view value) {
  SetIn(entries_, key, value);
  SetIn(changes_, key, value);
}

std::string PolicyFile::EditedContent(std::string_view file,
                                      const std::list<PolicyEntry>& changes) {
  std::string out(file);
  std::size_t offset = file.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;
  std::string_view content = file.substr(offset);
  // A file that was not parsed gets here only when it holds no "=", so no line matches a key.
  std::vector<LineSpan> lines = SplitLines(content);
  // Replaced from the end of the file backwards, so earlier positions stay valid.
  std::vector<std::pair<LineSpan, std::string>> replaced;
  std::string appended;
  for (const auto& change : changes) {
    std::string line = change.key.str() + "=" + change.value.str();
    const LineSpan* last = nullptr;
    for (const LineSpan& span : lines) {
      auto read = ReadLine(content.substr(span.start, span.length));
      if (read && read->first == change.key.view())
        last = &span;
    }
    if (last != nullptr)
      replaced.emplace_back(*last, std::move(line));
    else
      appended += line + "\r\n";
  }
  std::sort(replaced.begin(), replaced.end(),
            [](const auto& a, const auto& b) { return a.first.start > b.first.start; });
  for (const auto& [span, line] : replaced)
    out.replace(offset + span.start, span.length, line);
  if (!appended.empty())
    out += std::string(LineEndBeforeAppend(content)) + appended;
  return out;
}

bool PolicyFile::Save() {
  if (path_.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // A file we could not read (held open by a writer, no access) or could not parse (a UTF-16
  // file, or a few bytes holding "=") may hold settings we do not know: it is left alone. A file
  // of a few bytes without "=" holds no setting (an editor's lone line end) and is extended.
  bool keepable_short =
      bytes_.size() < 4 && bytes_.find('=') == std::string::npos && !StartsWithUtf16Mark(bytes_);
  if (load_outcome_ == LoadOutcome::kNotParsed &&
      !(keepable_short && load_error_ == ERROR_INVALID_DATA)) {
    SetLastError(load_error_);
    return false;
  }
  std::string content = EditedContent(bytes_, changes_);
  std::u16string target = Utf8ToWide(path_.view());
  std::u16string temp = target + u"." + WideNumber(GetCurrentProcessId()) + u".tmp";
  HANDLE file = CreateFileW(ApiText(temp), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  bool written = WriteAll(file, content) && FlushFileBuffers(file);
  DWORD error = written ? 0 : GetLastError();
  CloseHandle(file);
  if (written && !ReplaceWith(temp, target)) {
    written = false;
    error = GetLastError();
  }
  if (!written) {
    DeleteFileW(ApiText(temp));
    SetLastError(error);
    return false;
  }
  return true;
}

PolicyFileLock::PolicyFileLock() {
  mutex_ = CreateMutexW(nullptr, FALSE, ApiText(u"Global\\GlintPlayerPolicyFile"));
  if (mutex_ == nullptr)
    return;
  // A holder rewrites one small file; a minute is far beyond that. WAIT_ABANDONED: the last
  // holder ended half-way, and the file was replaced atomically or not at all, so go on.
  DWORD result = WaitForSingleObject(mutex_, 60000);
  held_ = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
  if (result == WAIT_TIMEOUT)
    SetLastError(WAIT_TIMEOUT);
}

PolicyFileLock::~PolicyFileLock() {
  if (mutex_ == nullptr)
    return;
  DWORD error = GetLastError();
  if (held_)
    ReleaseMutex(mutex_);
  CloseHandle(mutex_);
  SetLastError(error);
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
  std::u16string wide = FromApi(folder, length);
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
  // Text that starts with a non-zero number; a long one saturates, so it is not 0 either.
  return PolicyInt32(lower) != 0;
}

bool ParseStrtol32(std::string_view text, std::int32_t& value) {
  value = 0;
  std::size_t i = 0;
  // isspace in the C locale: blank, tab, line feed, vertical tab, form feed, carriage return.
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9')
    return false;
  // Held one past INT32_MAX so that INT32_MIN itself reads exactly.
  constexpr long long kLimit = static_cast<long long>(INT32_MAX) + 1;
  long long n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    n = std::min(n * 10 + (text[i] - '0'), kLimit);
  if (negative)
    value = static_cast<std::int32_t>(-n);
  else
    value = static_cast<std::int32_t>(std::min<long long>(n, INT32_MAX));
  return true;
}

std::int32_t PolicyInt32(std::string_view text) {
  std::int32_t value = 0;
  (void)ParseStrtol32(text, value);
  return value;
}
