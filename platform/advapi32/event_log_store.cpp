// The Application log's file: one record a line (UTF-8, tab-separated fields with backslash,
// tab and line breaks escaped), written under the machine's event-log lock and held to the
// log's maximum size by dropping the oldest lines, as a circular Windows log overwrites them.
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <system_error>

#include "platform/advapi32/event_log.h"
#include "platform/advapi32/registry.h"
#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::platform::event_log {
namespace {

// Keeps the Application log as a text file and reads its limits from the registry. An append takes
// the event-log lock, loads the whole file, numbers the record from the newest readable line,
// formats it and then either appends the line, drops it, or rewrites the file without its oldest
// lines. Reading reverses the format, splitting each line into fields before unescaping them.
// FormatLine and ParseLine must agree on field order, and Escape and Unescape on the escapes, or
// existing logs stop being readable.
std::optional<DWORD> ApplicationLogDword(const char16_t* name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kApplicationKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY,
                    &key) != ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, data = 0, size = sizeof(data);
  LSTATUS status =
      RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size);
  RegCloseKey(key);
  // A value of another type counts as absent, so the caller's default applies.
  if (status != ERROR_SUCCESS || type != REG_DWORD)
    return std::nullopt;
  return data;
}

// Working byte by byte is sound on UTF-8, because bytes of multi-byte characters never equal these
// ASCII characters. Afterwards a raw tab or line feed in the file can only be a separator.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept as it is.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    char next = text[++i];
    // A character other than t, n or r stands for itself, which turns a doubled backslash back
    // into one.
    out += next == 't' ? '\t' : next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

// Empty fields are kept, so n tabs give n + 1 fields and an empty insertion string survives the
// round trip.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (std::size_t tab; (tab = line.find('\t', start)) != std::string_view::npos; start = tab + 1)
    fields.push_back(line.substr(start, tab - start));
  fields.push_back(line.substr(start));
  return fields;
}

// The whole text must be a number that fits T: "12x" fails on the leftover character, and 70000
// fails for a WORD.
template <typename T>
bool ParseNumber(std::string_view text, T& value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

std::optional<EventRecord> ParseLine(std::string_view line) {
  std::vector<std::string_view> fields = SplitFields(line);
  EventRecord record;
  // Six fields are fixed, the sixth being the source; whatever follows is insertion strings, so a
  // record without strings has exactly six.
  if (fields.size() < 6 || !ParseNumber(fields[0], record.number) ||
      !ParseNumber(fields[1], record.time_ns) || !ParseNumber(fields[2], record.type) ||
      !ParseNumber(fields[3], record.category) || !ParseNumber(fields[4], record.event_id))
    return std::nullopt;
  record.source = ToUtf16(Unescape(fields[5]));
  for (std::size_t i = 6; i < fields.size(); ++i)
    record.strings.push_back(ToUtf16(Unescape(fields[i])));
  return record;
}

std::string FormatLine(const EventRecord& record) {
  std::string line = std::to_string(record.number) + '\t' + std::to_string(record.time_ns) + '\t' +
                     std::to_string(record.type) + '\t' + std::to_string(record.category) + '\t' +
                     std::to_string(record.event_id) + '\t' + Escape(ToUtf8(record.source));
  for (const std::u16string& text : record.strings)
    line += '\t' + Escape(ToUtf8(text));
  return line + '\n';
}

// The number the next record takes: one past the newest readable record.
std::uint32_t NextNumber(std::string_view content) {
  while (!content.empty()) {
    std::size_t end = content.back() == '\n' ? content.size() - 1 : content.size();
    std::size_t start = content.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    // Unreadable lines are passed over towards the front: if the last line does not parse and the
    // one before it has number 41, the result is 42.
    if (auto record = ParseLine(content.substr(start, end - start)))
      return record->number + 1;
    content = content.substr(0, start);
  }
  return 1;
}

bool AppendToFile(const std::filesystem::path& file, const std::string& line) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  // A short write counts as a failure, and so does an error that appears only at close.
  bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  return ::close(fd) == 0 && written;
}

}  // namespace

std::filesystem::path ApplicationLogFile() {
  return machine::Root() / "state" / "eventlog" / "Application.evt";
}

std::uint64_t ApplicationLogMaxSize() {
  std::optional<DWORD> configured = ApplicationLogDword(u"MaxSize");
  if (!configured)
    return kDefaultMaxSize;
  // 200000 has a remainder of 3392 and becomes 196608, three granules; a configured 0 becomes 0
  // here and is raised to one granule below.
  std::uint64_t size = *configured - *configured % kSizeGranule;
  return size < kSizeGranule ? kSizeGranule : size;
}

bool AppendRecord(EventRecord& record, DWORD& error) {
  // Held until return, so that no other holder of this lock can take the same number or change the
  // file between the read and the write.
  machine::MachineLock lock("eventlog");
  const std::filesystem::path file = ApplicationLogFile();
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  std::string content;
  if (std::filesystem::exists(file, ignored) && !machine::ReadHostFile(file, content)) {
    // Going on with empty content would restart the numbering at 1 in a log that already has
    // records.
    error = ERROR_READ_FAULT;
    return false;
  }
  // Numbered from the full content, before old lines are dropped, so the sequence continues even
  // when every old line goes.
  record.number = NextNumber(content);
  record.time_ns = machine::EmulatedNowNs();
  const std::string line = FormatLine(record);
  const std::uint64_t max_size = ApplicationLogMaxSize();
  bool written;
  // Sizes are bytes of escaped UTF-8 including the line break, and a log of exactly max_size is
  // allowed.
  if (content.size() + line.size() <= max_size) {
    written = AppendToFile(file, line);
  } else if (ApplicationLogDword(u"Retention").value_or(0) != 0 || line.size() > max_size) {
    return true;  // a full log that keeps its records drops new ones, and the call succeeds
  } else {
    // Overwrites the oldest records: whole lines from the front until the new one fits.
    std::size_t drop = 0;
    // Ends at the latest when all content is dropped, since the branch above took lines larger
    // than the limit. With a limit of 65536, 65500 bytes of content and a 100-byte line, 64 bytes
    // must go; if the oldest line has 80, dropping it leaves 65520 in total.
    while (content.size() - drop + line.size() > max_size) {
      std::size_t end = content.find('\n', drop);
      drop = end == std::string::npos ? content.size() : end + 1;
    }
    written = machine::WriteHostFileAtomically(file, content.substr(drop) + line);
  }
  if (!written)
    error = ERROR_WRITE_FAULT;
  return written;
}

// Takes no event-log lock, so the content may end in the middle of a line that is still being
// appended.
std::vector<EventRecord> ReadApplicationLog() {
  std::vector<EventRecord> records;
  std::string content;
  if (!machine::ReadHostFile(ApplicationLogFile(), content))
    return records;
  std::string_view rest = content;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // A line without its end is a write that was cut short.
    if (end != std::string_view::npos) {
      if (auto record = ParseLine(line))
        records.push_back(std::move(*record));
    }
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  return records;
}

}  // namespace glint::platform::event_log
