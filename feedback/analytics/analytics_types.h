// The decoded usage data: the key of one aggregate entry, its counters and log texts, one
// session's record, and the aggregate that a processing pass folds records into.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "feedback/analytics/api_name_table.h"
#include "feedback/analytics/pass_figures.h"

struct AnalyticsKey {
  std::string user_agent;
  std::string player_version;
  std::string render_mode;
  // Where the entry was seen; no part of the order or of equality.
  std::string os_name;
  std::string os_type;
};

// User agent, then player version, then render mode, byte-wise.
struct AnalyticsKeyLess {
  bool operator()(const AnalyticsKey& a, const AnalyticsKey& b) const;
};

// [0], [1]: script language version 2, 3; [2 + v]: GLM version v (1..255); [258 + k]: API k.
inline constexpr int kAnalyticsCounterCount = 396;
using AnalyticsCounts = std::array<std::int32_t, kAnalyticsCounterCount>;
constexpr int ScriptVersionSlot(int version) {
  return version - 2;
}
constexpr int GlmVersionSlot(int version) {
  return 2 + version;
}
constexpr int ApiSlot(int code) {
  return 258 + code;
}

// A log text with its hash, found once: a text that is looked up in many entries' maps is not
// hashed again for each of them.
struct HashedLogText {
  std::string_view text;
  std::size_t hash = 0;
  friend bool operator==(const HashedLogText& a, std::string_view b) { return a.text == b; }
};

// Log text -> count. Kept hashed: a pass looks up every log record's text in it, and texts
// share long beginnings that make ordered comparisons slow. Where texts are written or grouped
// they are taken in byte-wise order (SortedLogTexts).
struct LogTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>()(text);
  }
  std::size_t operator()(const HashedLogText& text) const { return text.hash; }
};
using AnalyticsLogCounts =
    std::unordered_map<std::string, std::int32_t, LogTextHash, std::equal_to<>>;
// The entries of a log map in byte-wise order of their texts.
std::vector<const AnalyticsLogCounts::value_type*> SortedLogTexts(const AnalyticsLogCounts& logs);
// Adds `count` to the text's count (a new text starts at `count`), held to the 32-bit range.
void AddLogCount(AnalyticsLogCounts& logs, std::string_view text, std::int64_t count);

struct AnalyticsEntry {
  AnalyticsCounts counts{};
  AnalyticsLogCounts logs;
  bool operator==(const AnalyticsEntry&) const = default;
};

struct AnalyticsRecord {
  AnalyticsKey key;
  AnalyticsEntry entry;
};

using AnalyticsAggregate = std::map<AnalyticsKey, AnalyticsEntry, AnalyticsKeyLess>;

// Entries one processing pass may create. Each becomes a daily summary file and an upload
// series, and distinct entries come from distinct browsers, player versions and render modes,
// of which a machine has few; records of further keys in the same pass are dropped.
inline constexpr std::size_t kMaxAggregateEntries = 256;

// a + b in 64 bits, held to the 32-bit range the files and reports carry. Inline: a pass adds
// one for most records.
inline std::int32_t SaturatingAdd(std::int32_t a, std::int64_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

// Adds the record to the aggregate (a record without user agent is dropped, as is a new key once
// the aggregate holds kMaxAggregateEntries). The record is left empty. Says what became of it.
FoldOutcome FoldRecord(AnalyticsAggregate& aggregate, AnalyticsRecord& record);
