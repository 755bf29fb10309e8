// The records of the machine's Application event log as text: per record "Event[i]:" and then
// two-space-indented Log Name, Source, Date (local time of the machine, milliseconds), Event ID
// (the low 16 bits), Task, Level, Opcode, Keyword, User, User Name and "Description:" followed by
// the text, with a blank line between records, as the Windows event log's command-line tool
// prints them in text form.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace glint::tools {

struct EventLogFilter {
  std::optional<std::string> source;     // matched without regard to letter case
  std::optional<std::int64_t> since_ns;  // emulated UTC: records written at or after it
};

// Prints the matching records, oldest first; returns how many.
int PrintEventLog(std::ostream& out, const EventLogFilter& filter);

}  // namespace glint::tools
