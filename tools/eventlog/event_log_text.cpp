/*
 * Prints the machine's application log as text blocks, one per record that passes the filter.
 * PrintEventLog walks the records in the order ReadApplicationLog returns them, skips those
 * Matches turns down, and has the helpers put type, time and description into words. The task,
 * opcode and user lines are fixed text, not read from the record.
 */
#include "tools/eventlog/event_log_text.h"

#include <ctime>
#include <iomanip>
#include <sstream>

#include "platform/advapi32/event_log.h"
#include "platform/machine/clock.h"
#include "platform/text.h"

namespace glint::tools {
namespace {

namespace el = platform::event_log;

// Types other than error and warning, the audit types included, read as Information; Keyword tells
// the audit types apart.
std::string Level(WORD type) {
  if (type == EVENTLOG_ERROR_TYPE)
    return "Error";
  return type == EVENTLOG_WARNING_TYPE ? "Warning" : "Information";
}

std::string Keyword(WORD type) {
  if (type == EVENTLOG_AUDIT_SUCCESS)
    return "Audit Success";
  if (type == EVENTLOG_AUDIT_FAILURE)
    return "Audit Failure";
  return "Classic";
}

// Local time of the machine (UTC = local + bias), with milliseconds and no zone.
std::string LocalDate(std::int64_t utc_ns) {
  // With a bias of 300 minutes, 12:00 UTC becomes 07:00. The shift is done here, so gmtime_r must
  // follow: localtime_r would apply the host's zone on top.
  std::int64_t local_ns = utc_ns - std::int64_t{machine::TimeZoneBiasMinutes()} * 60'000'000'000;
  std::time_t seconds = static_cast<std::time_t>(local_ns / 1'000'000'000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%S") << '.' << std::setw(3) << std::setfill('0')
      << (local_ns / 1'000'000) % 1000;
  return out.str();
}

// The description with Windows' line breaks as the terminal's.
std::string Description(const el::EventRecord& record) {
  std::string text = platform::ToUtf8(el::RenderEventDescription(record));
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only the CR of a CRLF pair is dropped; a lone CR becomes a line feed, so "a\r\nb\rc" comes
    // out as three lines.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      continue;
    out += text[i] == '\r' ? '\n' : text[i];
  }
  return out;
}

bool Matches(const el::EventRecord& record, const EventLogFilter& filter) {
  if (filter.source &&
      !platform::EqualsIgnoreCase(std::string_view(platform::ToUtf8(record.source)),
                                  std::string_view(*filter.source)))
    return false;
  return !filter.since_ns || record.time_ns >= *filter.since_ns;
}

}  // namespace

int PrintEventLog(std::ostream& out, const EventLogFilter& filter) {
  int shown = 0;
  for (const el::EventRecord& record : el::ReadApplicationLog()) {
    if (!Matches(record, filter))
      continue;
    if (shown > 0)
      out << "\n";
    // The index counts printed records, not log positions, so it starts at 0 under a filter too.
    out << "Event[" << shown++ << "]:\n"
        << "  Log Name: Application\n"
        << "  Source: " << platform::ToUtf8(record.source) << "\n"
        << "  Date: " << LocalDate(record.time_ns) << "\n"
        << "  Event ID: " << (record.event_id & 0xFFFF) << "\n"
        << "  Task: N/A\n"
        << "  Level: " << Level(record.type) << "\n"
        << "  Opcode: Info\n"
        << "  Keyword: " << Keyword(record.type) << "\n"
        << "  User: N/A\n"
        << "  User Name: N/A\n"
        << "  Description: \n"
        << Description(record) << "\n";
  }
  return shown;
}

}  // namespace glint::tools
