// Registered tasks as files (C:\Windows\System32\Tasks\<path>, UTF-16LE with a byte-order mark)
// and the calendar arithmetic of their triggers.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <set>

#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"

namespace glint::platform::tasks {
namespace {

// Strips all leading backslashes so that the name can follow "Tasks\" directly: "\Vendor\Updater"
// and "Vendor\Updater" lead to the same file.
std::u16string Trimmed(std::u16string_view name) {
  while (!name.empty() && name.front() == u'\\')
    name.remove_prefix(1);
  return std::u16string(name);
}

std::optional<std::filesystem::path> TaskFile(std::u16string_view name) {
  // The Task Scheduler service is a native process: its System32 is never redirected.
  DWORD error = 0;
  return machine::MapToHost(u"C:\\Windows\\System32\\Tasks\\" + Trimmed(name), false, error);
}

}  // namespace

// Triggers and actions are held by shared pointers, so a plain copy would still share them and a
// change in one definition would show in the other. Each element is therefore duplicated; none may
// be null.
Definition Clone(const Definition& d) {
  Definition copy = d;
  for (auto& trigger : copy.triggers)
    trigger = std::make_shared<Trigger>(*trigger);
  for (auto& action : copy.actions)
    action = std::make_shared<ExecAction>(*action);
  return copy;
}

std::filesystem::path TasksFolder() {
  DWORD error = 0;
  return machine::MapToHost(u"C:\\Windows\\System32\\Tasks", false, error).value_or("");
}

// A missing parent directory and a missing file give different errors. The definition is not
// touched by either, since only ReadTaskXml writes to it.
HRESULT LoadTask(std::u16string_view name, Definition& definition) {
  auto file = TaskFile(name);
  std::error_code ignored;
  if (!file || !std::filesystem::is_directory(file->parent_path(), ignored))
    return HRESULT_FROM_WIN32(3);
  std::string bytes;
  // A name that denotes a folder of tasks is reported as a missing task.
  if (std::filesystem::is_directory(*file, ignored) || !machine::ReadHostFile(*file, bytes))
    return HRESULT_FROM_WIN32(2);
  std::u16string xml;
  // The byte-order mark is optional. Units are read low byte first, so 3C 00 becomes U+003C, and
  // an odd last byte is ignored.
  std::size_t start = bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE' ? 2 : 0;
  for (std::size_t i = start; i + 1 < bytes.size(); i += 2) {
    // Without the unsigned casts a byte of 0x80 or more could be negative as a char, and its sign
    // bits would spill into the other half of the unit.
    xml += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return ReadTaskXml(xml, definition);
}

bool SaveTask(std::u16string_view name, const Definition& definition) {
  auto file = TaskFile(name);
  if (!file)
    return false;
  std::u16string xml = WriteTaskXml(definition);
  std::string bytes = "\xFF\xFE";
  for (char16_t c : xml) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  std::error_code ignored;
  // The result is ignored because a directory that could not be made shows up as a failed write
  // below.
  std::filesystem::create_directories(file->parent_path(), ignored);
  return machine::WriteHostFileAtomically(*file, bytes);
}

HRESULT DeleteStoredTask(std::u16string_view name) {
  auto file = TaskFile(name);
  std::error_code error;
  // Only regular files qualify; filesystem::remove would also delete an empty directory. Parent
  // folders that become empty stay.
  if (!file || !std::filesystem::is_regular_file(*file, error))
    return HRESULT_FROM_WIN32(2);
  return std::filesystem::remove(*file, error) ? S_OK : E_ACCESSDENIED;
}

// Names are relative to the task folder, as in "Vendor\Updater", without the leading backslash;
// LoadTask accepts them in that form. An unreadable root gives an empty list.
std::vector<std::u16string> ListTasks() {
  std::vector<std::u16string> names;
  std::filesystem::path root = TasksFolder();
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(root, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (!it->is_regular_file(error) ||
        it->path().filename().string().find(".tmp") != std::string::npos)
      continue;
    std::u16string name = ToUtf16(std::filesystem::relative(it->path(), root, error).string());
    for (auto& c : name) {
      if (c == u'/')
        c = u'\\';
    }
    names.push_back(name);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Returns seconds: "P1DT2H" is 86400 + 7200 = 93600. A year counts as 365 days and a month as 30.
// Empty and malformed text both give nullopt, so a caller that must tell them apart tests for
// empty first, as Validate does.
std::optional<std::int64_t> ParseDuration(std::u16string_view text) {
  if (text.empty() || text[0] != u'P')
    return std::nullopt;
  std::int64_t total = 0;
  std::int64_t number = 0;
  bool have_number = false;
  bool in_time = false;
  int components = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char16_t c = text[i];
    if (c >= u'0' && c <= u'9') {
      number = number * 10 + (c - u'0');
      have_number = true;
      // Checked after each digit, so neither the number nor its product with the largest unit can
      // overflow: 100000000 * 31536000 is about 3.2e15.
      if (number > 100000000)
        return std::nullopt;
      continue;
    }
    // T switches M from months to minutes. It is taken once and not after a pending number: in
    // "P1T" it falls through to the units, matches none and is refused.
    if (c == u'T' && !in_time && !have_number) {
      in_time = true;
      continue;
    }
    if (!have_number)
      return std::nullopt;
    std::int64_t unit = 0;
    if (!in_time && c == u'Y')
      unit = 365 * 86400;
    else if (!in_time && c == u'M')
      unit = 30 * 86400;
    else if (!in_time && c == u'W')
      unit = 7 * 86400;
    else if (!in_time && c == u'D')
      unit = 86400;
    else if (in_time && c == u'H')
      unit = 3600;
    else if (in_time && c == u'M')
      unit = 60;
    else if (in_time && c == u'S')
      unit = 1;
    else
      return std::nullopt;
    total += number * unit;
    ++components;
    number = 0;
    have_number = false;
  }
  // Refuses a number left without its unit, as in "P5", and text with no component, as in "PT".
  if (have_number || components == 0)
    return std::nullopt;
  return total;
}

// Returns nanoseconds since the Unix epoch in UTC. With a bias of -60 minutes,
// "2024-03-01T08:00:00" means 07:00 UTC, while the same text with a Z stays 08:00.
std::optional<std::int64_t> ParseBoundary(std::u16string_view text) {
  std::string s = ToUtf8(text);
  std::tm tm{};
  int year, month, day, hour, minute, second;
  char tail = 0;
  int fields = std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &year, &month, &day, &hour,
                           &minute, &second, &tail);
  // Six fields mean no suffix, seven mean one more character, which must be Z. An offset such as
  // "+01:00" or a fraction of a second is refused.
  if (fields < 6 || (fields == 7 && tail != 'Z'))
    return std::nullopt;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the host's zone, and carries over values out of range:
  // February 30 of 2024 becomes March 1.
  std::int64_t seconds = ::timegm(&tm);
  // Without Z the boundary is local time: UTC = local + bias.
  if (fields == 6)
    seconds += static_cast<std::int64_t>(machine::TimeZoneBiasMinutes()) * 60;
  return seconds * 1000000000;
}

// Returns the moments t with after < t <= until, sorted. The set merges triggers that fire at the
// same moment. Only time and daily triggers have a computable schedule; the other types are
// skipped.
std::vector<std::int64_t> FireTimes(const Definition& d, std::int64_t after, std::int64_t until) {
  constexpr std::int64_t kSecond = 1000000000;
  std::set<std::int64_t> times;
  if (!d.settings.enabled)
    return {};
  for (const auto& trigger : d.triggers) {
    if (!trigger->enabled ||
        (trigger->type != TASK_TRIGGER_TIME && trigger->type != TASK_TRIGGER_DAILY))
      continue;
    auto start = ParseBoundary(trigger->start_boundary);
    if (!start)
      continue;
    std::optional<std::int64_t> end = ParseBoundary(trigger->end_boundary);
    // The minimum of one day keeps the period positive, so the loop over base always advances.
    // Zero marks a trigger with a single base time.
    std::int64_t period = trigger->type == TASK_TRIGGER_DAILY
                              ? std::max<std::int64_t>(trigger->days_interval, 1) * 86400 * kSecond
                              : 0;
    auto interval = ParseDuration(trigger->repetition.interval);
    auto duration = ParseDuration(trigger->repetition.duration);
    std::int64_t step = interval && *interval > 0 ? *interval * kSecond : 0;
    // Occurrences of the base schedule that can still have a repetition inside the span.
    std::int64_t reach = step == 0 ? 0 : (duration ? *duration * kSecond : period ? period : until);
    std::int64_t first = *start;
    // Skips whole periods that ended before the span instead of walking through them. For a daily
    // trigger without repetition that started at day 0, with after at day 10.5, first becomes day
    // 10; the loop then rejects it and reports day 11.
    if (period > 0 && after - reach > first)
      first += (after - reach - first) / period * period;
    for (std::int64_t base = first; base <= until; base += period) {
      std::int64_t last = step == 0 ? base : base + reach;
      // Jumps to the last repetition at or before after. With base 08:00, a step of 15 minutes and
      // after at 09:10, 70 / 15 gives 4 steps, so the walk starts at 09:00 and first reports
      // 09:15.
      std::int64_t from = base;
      if (step != 0 && after > base)
        from = base + (after - base) / step * step;
      for (std::int64_t t = from; t <= last && t <= until; t += step == 0 ? 1 : step) {
        // A repetition that reaches the end of its duration does not start again there.
        if (step != 0 && t == base + reach && t != base)
          break;
        // Because after is excluded and until included, calls over adjoining spans neither repeat
        // nor lose a moment.
        if (t > after && (!end || t <= *end))
          times.insert(t);
        if (step == 0)
          break;
      }
      // With a period of zero base would never move, so the single pass has to end here.
      if (period == 0)
        break;
    }
  }
  return {times.begin(), times.end()};
}

}  // namespace glint::platform::tasks
