/*
 * Cuts lines and list items into trimmed parts and reads their counts. The text functions return
 * views into the caller's text, which must outlive them.
 */
#include "feedback/analytics/text_helpers.h"

#include <cctype>
#include <limits>

namespace analytics_text {

std::string_view TrimBlanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \n\t";
  std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos)
    return {};
  std::size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::pair<std::string_view, std::string_view> SplitKeyValue(std::string_view line, char separator) {
  std::size_t at = line.find(separator);
  // A missing separator looks the same as a line holding only the separator: both parts are empty.
  if (at == std::string_view::npos)
    return {};
  return {TrimBlanks(line.substr(0, at)), TrimBlanks(line.substr(at + 1))};
}

std::int32_t ReadDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // 2147483648, one above the largest result, so that the smallest, -2147483648, can still be
  // reached.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Clamping after each digit keeps the 64-bit value from overflowing, however many follow:
    // "3000000000" gives 2147483647.
    if (value > kLimit)
      value = kLimit;
  }
  if (negative)
    return static_cast<std::int32_t>(-value);
  return value >= kLimit ? std::numeric_limits<std::int32_t>::max()
                         : static_cast<std::int32_t>(value);
}

}  // namespace analytics_text
