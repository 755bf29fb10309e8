// Message tables and how a viewer turns a record into its description. Windows loads the file
// that the source's EventMessageFile names and formats the message of the record's event id with
// its insertion strings. The emulated machine cannot load a table out of a host program file, so
// the tables are compiled into the programs that report and the tools that read the log, from the
// same message sources that windmc compiles into the Windows programs, and are found here by the
// message file's image name.
#include <map>
#include <mutex>

#include "platform/advapi32/event_log.h"
#include "platform/advapi32/registry.h"
#include "platform/text.h"

namespace glint::platform::event_log {
namespace {

struct MessageTables {
  std::mutex mutex;
  std::map<std::pair<std::string, DWORD>, std::u16string> messages;
};

MessageTables& Tables() {
  static auto* tables = new MessageTables();
  return *tables;
}

std::optional<std::u16string> SourceMessageFiles(const std::u16string& source) {
  std::u16string path = std::u16string(kApplicationKey) + u"\\" + source;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
      ERROR_SUCCESS)
    return std::nullopt;
  DWORD type = 0, size = 0;
  std::optional<std::u16string> files;
  if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ)) {
    std::u16string text(size / 2 + 1, u'\0');
    if (RegQueryValueExW(key, u"EventMessageFile", nullptr, &type,
                         reinterpret_cast<BYTE*>(text.data()), &size) == ERROR_SUCCESS) {
      text.resize(size / 2);
      while (!text.empty() && text.back() == u'\0')
        text.pop_back();
      files = std::move(text);
    }
  }
  RegCloseKey(key);
  return files;
}

// "C:\Program Files\X\Prog.exe" -> "Prog"; the module name a table is registered under.
std::string ImageName(std::u16string_view file) {
  std::size_t slash = file.find_last_of(u"\\/");
  if (slash != std::u16string_view::npos)
    file.remove_prefix(slash + 1);
  std::size_t dot = file.rfind(u'.');
  if (dot != std::u16string_view::npos)
    file = file.substr(0, dot);
  return ToUtf8(file);
}

std::optional<std::u16string> MessageOfSource(const EventRecord& record) {
  std::optional<std::u16string> files = SourceMessageFiles(record.source);
  if (!files)
    return std::nullopt;
  std::u16string_view rest = *files;
  while (!rest.empty()) {
    std::size_t end = rest.find(u';');
    if (auto text = FindMessage(ImageName(rest.substr(0, end)), record.event_id))
      return text;
    rest = end == std::u16string_view::npos ? std::u16string_view() : rest.substr(end + 1);
  }
  return std::nullopt;
}

}  // namespace

void RegisterMessage(std::string_view module, DWORD id, std::u16string_view text) {
  MessageTables& tables = Tables();
  std::lock_guard lock(tables.mutex);
  tables.messages[{std::string(module), id}] = std::u16string(text);
}

std::optional<std::u16string> FindMessage(std::string_view module, DWORD id) {
  MessageTables& tables = Tables();
  std::lock_guard lock(tables.mutex);
  auto found = tables.messages.find({std::string(module), id});
  if (found == tables.messages.end())
    return std::nullopt;
  return found->second;
}

std::u16string FormatInserts(std::u16string_view pattern,
                             const std::vector<std::u16string>& inserts) {
  // A message compiler ends every text with a line break; the viewer does not show it.
  while (!pattern.empty() && (pattern.back() == u'\n' || pattern.back() == u'\r'))
    pattern.remove_suffix(1);
  std::u16string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    char16_t c = pattern[i];
    if (c != u'%' || i + 1 == pattern.size()) {
      out += c;
      continue;
    }
    char16_t next = pattern[i + 1];
    if (next == u'0')
      break;
    if (next >= u'1' && next <= u'9') {
      std::size_t number = next - u'0';
      std::size_t digits = 1;
      if (i + 2 < pattern.size() && pattern[i + 2] >= u'0' && pattern[i + 2] <= u'9') {
        number = number * 10 + (pattern[i + 2] - u'0');
        digits = 2;
      }
      if (number <= inserts.size())
        out += inserts[number - 1];
      else
        out += pattern.substr(i, digits + 1);
      i += digits;
      continue;
    }
    ++i;
    out += next == u'n' ? u"\r\n" : next == u'r' ? u"\r" : std::u16string(1, next);
  }
  return out;
}

std::u16string RenderEventDescription(const EventRecord& record) {
  if (std::optional<std::u16string> message = MessageOfSource(record))
    return FormatInserts(*message, record.strings);
  std::u16string text = u"The description for Event ID " +
                        ToUtf16(std::to_string(record.event_id & 0xFFFF)) + u" from source " +
                        record.source +
                        u" cannot be found: its message file is not registered or holds no such "
                        u"message.";
  if (!record.strings.empty())
    text += u" The following information was included with the event:";
  for (const std::u16string& insert : record.strings)
    text += u"\r\n" + insert;
  return text;
}

}  // namespace glint::platform::event_log
