/*
 * Turns one aggregate entry into the text of a daily summary and reads such text back.
 * FormatDailySummary puts the header before the key=value lines; ParseDailySummary walks the
 * content line by line and hands each data line to ApplyLine, which fills the key, the counters or
 * the log counts. Texts are escaped before they are joined and unescaped only after the line or
 * list is split, so separators inside a text stay apart from the format's own. A change to one
 * direction therefore needs the matching change in the other.
 */
#include "feedback/analytics/summary_text.h"

#include <charconv>

#include "feedback/analytics/text_helpers.h"

using analytics_text::ReadDecimal;
using analytics_text::SplitKeyValue;

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// Each line begins with "#": ParseDailySummary requires it as the first character of the content
// and skips such lines until the data begins.
std::string BuildHeader() {
  const std::string tabs_and_indent = "#\t\t\t\t" + std::string(10, ' ');
  std::string header;
  for (const std::string& line : {
           std::string("# Following anonymous information is being collected from your machine."),
           std::string("# OS, OSType \t\t\t- Operating System details"),
           std::string("# UserAgent \t\t\t- Browser details"),
           std::string("# GlintVersion \t\t\t- Installed Glint Player version"),
           std::string("# RenderMode \t\t\t- Represents the render mode of the GLM content."),
           std::string("# GLMVersions \t\t\t- It is the list of GLM Versions played in browser and "
                       "their count."),
           "#" + std::string(25, ' ') +
               "e.g. GLM10|23 means that GLM file having version 10 have been played 23 times.",
           std::string("# CSVersions\t\t\t- It is the list of Cue Script Versions associated to "
                       "GLM files and their count."),
           tabs_and_indent +
               "e.g. CS2|10 means GLM file having Cue Script Version 2 have been played 10 times.",
           "# APIList" + std::string(15, ' ') +
               "- The API List represents the collated API and its count in all played GLM files.",
           tabs_and_indent + "API names have been encoded to reduce the network traffic.",
           tabs_and_indent + "e.g. glint.display3D::Context3D will be encoded as 17.",
           "# Logs" + std::string(18, ' ') +
               "- Logs captured from runtime while the glm is running ",
           std::string(115, '#'),
       }) {
    header += line;
    header += '\n';
  }
  return header;
}

void AppendNumber(std::string& out, std::int64_t number) {
  // The longest 64-bit value takes 20 characters with its sign, so to_chars cannot run out of
  // room. It writes no terminator, hence the append up to the returned end.
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof(digits), number).ptr;
  out.append(digits, end);
}

// The value goes out as it stands, so a text must already be escaped: a raw line feed in it would
// start a new line for the reader.
void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += kLineEnd;
}

// "PREFIXn|count" for every positive counter of a group, joined by ",".
template <typename SlotOf>
std::string NumberedValue(const AnalyticsCounts& counts,
                          std::string_view prefix,
                          int first,
                          int last,
                          SlotOf slot_of) {
  std::string value;
  // Numbers ascend: a count of 4 at number 9 and 23 at number 10 give "GLM9|4,GLM10|23" with the
  // prefix "GLM".
  for (int n = first; n <= last; ++n) {
    std::int32_t count = counts[slot_of(n)];
    if (count <= 0)
      continue;
    if (!value.empty())
      value += ',';
    value += prefix;
    AppendNumber(value, n);
    value += '|';
    AppendNumber(value, count);
  }
  return value;
}

// Accepts both cases although EscapeSummaryText writes capitals; -1 marks a character that is no
// hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

// Calls `item` with each ","-separated piece of a list value.
template <typename Fn>
bool ForEachItem(std::string_view value, Fn&& item) {
  // An empty value has no pieces. Past this point "a," yields "a" and an empty piece, which the
  // numbered list rejects and the log list takes as an empty text with count 0.
  if (value.empty())
    return true;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = value.find(',', start);
    if (!item(value.substr(start, comma == std::string_view::npos ? value.npos : comma - start)))
      return false;
    if (comma == std::string_view::npos)
      return true;
    start = comma + 1;
  }
}

// Numbered list items set counters; numbers outside the group's range are ignored.
bool ApplyNumbered(std::string_view value, int first, int last, int offset, AnalyticsCounts& c) {
  std::vector<NumberedItem> items;
  // The whole list is parsed before a counter is set, so an invalid list changes none.
  if (!ParseNumberedList(value, items))
    return false;
  for (const NumberedItem& item : items) {
    // The range is tested on the 64-bit number, so the cast below cannot cut a huge one down to a
    // valid slot. A number listed twice keeps its last count.
    if (item.number >= first && item.number <= last)
      c[static_cast<int>(item.number) + offset] = item.count;
  }
  return true;
}

// One data line; false when the file is not in the summary format.
bool ApplyLine(std::string_view key, std::string_view value, ParsedSummary& s, TraceBuffer& trace) {
  // Blank lines and lines without "=" arrive here with an empty key, because SplitKeyValue returns
  // two empty parts for them; they are passed over.
  if (key.empty())
    return true;
  if (key == "OS")
    s.key.os_name = UnescapeSummaryText(value);
  else if (key == "OSType")
    s.key.os_type = UnescapeSummaryText(value);
  else if (key == "UserAgent")
    s.key.user_agent = UnescapeSummaryText(value);
  else if (key == "GlintVersion")
    s.key.player_version = UnescapeSummaryText(value);
  else if (key == "RenderMode")
    s.key.render_mode = UnescapeSummaryText(value);
  else if (key == "GLMVersions")
    return ApplyNumbered(value, 1, 255, GlmVersionSlot(0), s.entry.counts);
  else if (key == "CSVersions")
    return ApplyNumbered(value, 2, 3, ScriptVersionSlot(0), s.entry.counts);
  else if (key == "APIList")
    return ApplyNumbered(value, 1, kApiCount, ApiSlot(0), s.entry.counts);
  else if (key == "Logs") {
    std::vector<std::pair<std::string, std::int32_t>> items;
    if (!ParseLogList(value, items))
      return false;
    for (auto& [text, count] : items) {
      // Tested here as well as in Write, to spare building the line when the trace is off.
      if (trace.enabled()) {
        std::string line = text + ", ";
        AppendNumber(line, count);
        trace.Write(line + "\n");
      }
      AddLogCount(s.entry.logs, text, count);
    }
  } else {
    // One unknown key makes the whole file invalid, so a key added to FormatDailySummary must be
    // added here too.
    return false;
  }
  return true;
}

}  // namespace

const std::string& DailySummaryHeader() {
  // Never destroyed: the sender thread may still write a summary while the process exits.
  static const std::string& header = *new std::string(BuildHeader());
  return header;
}

// With list_item set, " a,b" becomes "%20a%2Cb"; without it the comma stays. Bytes from 0x80 up
// pass unchanged, so UTF-8 text remains readable.
std::string EscapeSummaryText(std::string_view text, bool list_item) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unsigned, since a negative char would count as below 0x20 and give a negative index into
    // kHex.
    auto byte = static_cast<unsigned char>(text[i]);
    bool edge_blank = byte == ' ' && (i == 0 || i + 1 == text.size());
    bool separator = list_item && (byte == ',' || byte == '|');
    if (byte == '%' || byte < 0x20 || byte == 0x7F || edge_blank || separator) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

std::string UnescapeSummaryText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is kept literally, so "5%" at the end of a text
    // survives.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexDigit(text[i + 1]);
      int low = HexDigit(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2C" gives 2 * 16 + 12 = 44, the comma. Skipping both digits means the result is not
        // decoded again: "%252C" becomes "%2C".
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string FormatDailySummary(const AnalyticsKey& key, const AnalyticsEntry& entry) {
  std::string out;
  for (char c : DailySummaryHeader()) {
    if (c == '\n')
      out += kLineEnd;
    else
      out += c;
  }
  // These values are no lists, so "," and "|" stay plain. "=" needs no escape either, as the
  // reader splits at the first one only.
  AppendLine(out, "OS", EscapeSummaryText(key.os_name, false));
  AppendLine(out, "OSType", EscapeSummaryText(key.os_type, false));
  AppendLine(out, "UserAgent", EscapeSummaryText(key.user_agent, false));
  AppendLine(out, "GlintVersion", EscapeSummaryText(key.player_version, false));
  AppendLine(out, "RenderMode", EscapeSummaryText(key.render_mode, false));
  AppendLine(out, "GLMVersions", NumberedValue(entry.counts, "GLM", 1, 255, GlmVersionSlot));
  AppendLine(out, "CSVersions", NumberedValue(entry.counts, "CS", 2, 3, ScriptVersionSlot));
  AppendLine(out, "APIList", NumberedValue(entry.counts, "", 1, kApiCount, ApiSlot));
  std::string logs;
  for (const auto* item : SortedLogTexts(entry.logs)) {
    if (!logs.empty())
      logs += ',';
    // Escaped before the count is joined on, so the "|" and "," added here are the only ones in
    // the list.
    logs += EscapeSummaryText(item->first, true);
    logs += '|';
    AppendNumber(logs, item->second);
  }
  AppendLine(out, "Logs", logs);
  return out;
}

bool ParseNumberedList(std::string_view value, std::vector<NumberedItem>& items) {
  items.clear();
  return ForEachItem(value, [&](std::string_view item) {
    auto [label, count] = SplitKeyValue(item, '|');
    // An item without "|" has an empty label after the split, so it fails here as well.
    std::size_t first = label.find_first_of("0123456789");
    if (first == std::string_view::npos)
      return false;
    std::size_t last = label.find_last_of("0123456789");
    std::string_view digits = label.substr(first, last - first + 1);
    std::int64_t number = 0;
    // Stops at the first character that is no digit, so "CS2x7" reads as 2. A number too large for
    // 64 bits sticks at INT64_MAX instead of overflowing, and the range test in ApplyNumbered then
    // ignores it.
    for (std::size_t i = 0; i < digits.size() && digits[i] >= '0' && digits[i] <= '9'; ++i)
      number = number > (INT64_MAX - 9) / 10 ? INT64_MAX : number * 10 + (digits[i] - '0');
    items.push_back({number, ReadDecimal(count)});
    return true;
  });
}

bool ParseLogList(std::string_view value,
                  std::vector<std::pair<std::string, std::int32_t>>& items) {
  items.clear();
  return ForEachItem(value, [&](std::string_view item) {
    auto [text, count] = SplitKeyValue(item, '|');
    // Unescaping follows the trim in SplitKeyValue, so a blank written as "%20" at the edge of a
    // text is kept.
    items.emplace_back(UnescapeSummaryText(text), ReadDecimal(count));
    return true;
  });
}

ParsedSummary ParseDailySummary(std::string_view content, TraceBuffer& trace) {
  ParsedSummary summary;
  if (content.empty() || content[0] != '#')
    return summary;
  bool first = true;
  bool in_header = true;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    bool ended = end != std::string_view::npos;
    std::string_view line = content.substr(start, (ended ? end : content.size()) - start);
    // Only a CR directly before a LF is dropped; TrimBlanks would leave it at the end of the
    // value.
    if (ended && !line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    start = ended ? end + 1 : content.size();
    if (first) {
      first = false;
      // The first line begins with "#", checked above, so substr(1) is in range. A sent file
      // returns at once with key and entry unread.
      auto [key, value] = SplitKeyValue(line.substr(1), '=');
      if (key == "status" && value == "true") {
        summary.state = SummaryState::kSent;
        return summary;
      }
      continue;
    }
    // Once a line without a leading "#" is met, the header is over, and a later "#" line is
    // handled as data.
    if (in_header && !line.empty() && line[0] == '#')
      continue;
    in_header = false;
    auto [key, value] = SplitKeyValue(line, '=');
    if (!ApplyLine(key, value, summary, trace)) {
      // A fresh result, so values from the lines before the bad one do not reach the caller.
      return ParsedSummary{SummaryState::kInvalid, {}, {}};
    }
  }
  // Set only when no line was rejected. Keys that never appeared keep their default values.
  summary.state = SummaryState::kUnsent;
  return summary;
}
