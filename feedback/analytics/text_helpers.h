// Small text helpers of the analytics code: splitting "key=value" lines and trimming blanks,
// and the decimal readings the daily summary lists use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace analytics_text {

// Removes leading and trailing spaces, line feeds and tabs (not carriage returns).
std::string_view TrimBlanks(std::string_view text);
// Splits at the first `separator`: (key, value), both trimmed; both empty without a separator.
std::pair<std::string_view, std::string_view> SplitKeyValue(std::string_view line, char separator);
// A decimal integer as strtol reads one (leading blanks, an optional sign, digits, anything after
// them ignored; no digits give 0), held to the 32-bit range instead of overflowing.
std::int32_t ReadDecimal(std::string_view text);

}  // namespace analytics_text
