// The daily summary file as text: the explanatory header, the nine data lines of one aggregate
// entry, and the reading back of a file by the sending pass.
//
// Texts that come from players (user agent, versions, render mode, log texts) are written in a
// reversible form: "%" followed by two hex digits stands for a byte, and is used for "%" itself,
// control characters (so a line end inside a text cannot start a line of its own), a blank at
// either end of a text (which reading would trim) and, inside lists, "," and "|". Everything
// else is written as it is, so a summary stays readable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedback/analytics/analytics_types.h"
#include "feedback/analytics/trace.h"

// The 14 header lines, each ending in a line feed.
const std::string& DailySummaryHeader();

std::string EscapeSummaryText(std::string_view text, bool list_item);
std::string UnescapeSummaryText(std::string_view text);

// Header and data lines of one entry, every line ending in CR LF whatever the host.
std::string FormatDailySummary(const AnalyticsKey& key, const AnalyticsEntry& entry);

struct NumberedItem {
  std::int64_t number;
  std::int32_t count;
};
// "GLM10|23,GLM9|4": the number of an item runs from its label's first digit; a label without a
// digit makes the list invalid. An empty value is a valid empty list.
[[nodiscard]] bool ParseNumberedList(std::string_view value, std::vector<NumberedItem>& items);
// "text|count,...": texts unescaped. An empty value is a valid empty list.
[[nodiscard]] bool ParseLogList(std::string_view value,
                                std::vector<std::pair<std::string, std::int32_t>>& items);

enum class SummaryState {
  kNotSummary,  // does not begin with "#"
  kSent,        // first line "#status=true"
  kInvalid,     // a line the format does not have, or a list that does not parse
  kUnsent,      // key and entry read
};

struct ParsedSummary {
  SummaryState state = SummaryState::kNotSummary;
  AnalyticsKey key;
  AnalyticsEntry entry;
};

// Reads a whole file's bytes. Lines end at LF; a CR before the LF belongs to the line end. Lines
// of any length are read whole. Each log item read is traced as "text, count".
ParsedSummary ParseDailySummary(std::string_view content, TraceBuffer& trace);
