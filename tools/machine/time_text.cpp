/*
 * Converts UTC times and spans between text and 64-bit nanoseconds. The parsers return false on
 * bad text and write their result only on success. The validators run the same parsers and discard
 * the value, so a command parses its text again when it runs.
 */
#include "tools/machine/time_text.h"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <iomanip>
#include <sstream>

namespace glint::tools {

bool ParseUtc(const std::string& text, std::int64_t& ns) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  char zone = 0;
  if (in.fail() || !(in >> zone) || zone != 'Z' || in.peek() != EOF)
    return false;
  // get_time accepts 2026-02-31; timegm would roll it into March. Round trip to refuse it. The
  // emulated clock counts nanoseconds from 1970 in 64 bits, so it ends in 2262.
  std::tm copy = tm;
  std::time_t seconds = ::timegm(&copy);
  // tm_year counts from 1900, so the accepted years are 1970 to 2200.
  if (copy.tm_mday != tm.tm_mday || copy.tm_mon != tm.tm_mon || tm.tm_year < 70 ||
      tm.tm_year > 2200 - 1900)
    return false;
  ns = static_cast<std::int64_t>(seconds) * 1000000000;
  return true;
}

std::string FormatUtc(std::int64_t ns) {
  // The division drops any part of a second.
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return out.str();
}

bool ParseSpan(const std::string& text, std::int64_t& ns) {
  if (text.empty())
    return false;
  char unit = text.back();
  // A final '.' belongs to the number, so "5." means five seconds.
  bool has_unit = !std::isdigit(static_cast<unsigned char>(unit)) && unit != '.';
  std::string number = has_unit ? text.substr(0, text.size() - 1) : text;
  double scale = unit == 'd' ? 86400 : unit == 'h' ? 3600 : unit == 'm' ? 60 : 1;
  if (has_unit && unit != 'd' && unit != 'h' && unit != 'm' && unit != 's')
    return false;
  // Asking for a digit first keeps out what strtod would accept: signs, leading spaces, "inf" and
  // "nan".
  if (number.empty() || !std::isdigit(static_cast<unsigned char>(number[0])))
    return false;
  char* end = nullptr;
  double value = std::strtod(number.c_str(), &end);
  double seconds = value * scale;
  // The limit is 3,162,240,000 seconds, about 3.2e18 ns, which fits in 64 bits. "1.5h" gives 5400
  // seconds; "1x0m" stops strtod early and is refused.
  if (*end != '\0' || !std::isfinite(seconds) || seconds > 100.0 * 366 * 86400)
    return false;
  ns = static_cast<std::int64_t>(seconds * 1e9);
  return true;
}

CLI::Validator UtcTime() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::int64_t ns = 0;
        return ParseUtc(text, ns) ? std::string()
                                  : "'" + text + "' is not a time like 2026-12-15T09:30:00Z";
      },
      "UTC");
}

CLI::Validator Span() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        std::int64_t ns = 0;
        return ParseSpan(text, ns) ? std::string()
                                   : "'" + text +
                                         "' is not a span like 90s, 15m, 3h or 2d "
                                         "(at most 100 years)";
      },
      "SPAN");
}

}  // namespace glint::tools
