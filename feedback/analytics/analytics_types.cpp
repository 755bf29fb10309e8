/*
 * Merges session records into a map of entries ordered by key, and keeps the log counts inside
 * them. FoldRecord caps the record's log texts, then adds the record to an existing entry, moves
 * it in as a new one, or drops it. Whichever happens, the record comes back empty and can be
 * filled again.
 */
#include "feedback/analytics/analytics_types.h"

#include <algorithm>
#include <limits>
#include <tuple>
#include <utility>

#include "feedback/analytics/log_text_caps.h"

// Keys that differ only in OS name or type are equal here and share one entry.
bool AnalyticsKeyLess::operator()(const AnalyticsKey& a, const AnalyticsKey& b) const {
  return std::tie(a.user_agent, a.player_version, a.render_mode) <
         std::tie(b.user_agent, b.player_version, b.render_mode);
}

// The pointers lead into `logs`, so they hold only while the map and those elements live.
std::vector<const AnalyticsLogCounts::value_type*> SortedLogTexts(const AnalyticsLogCounts& logs) {
  std::vector<const AnalyticsLogCounts::value_type*> sorted;
  sorted.reserve(logs.size());
  for (const auto& item : logs)
    sorted.push_back(&item);
  std::sort(sorted.begin(), sorted.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  return sorted;
}

void AddLogCount(AnalyticsLogCounts& logs, std::string_view text, std::int64_t count) {
  // Looks up by view; a std::string is built only for a new text.
  auto found = logs.find(text);
  if (found == logs.end())
    logs.emplace(std::string(text), SaturatingAdd(0, count));
  else
    found->second = SaturatingAdd(found->second, count);
}

namespace {

void AddInto(AnalyticsEntry& entry, const AnalyticsEntry& record) {
  for (int i = 0; i < kAnalyticsCounterCount; ++i) {
    // A session sets few of its counters.
    if (record.counts[i] != 0)
      entry.counts[i] = SaturatingAdd(entry.counts[i], record.counts[i]);
  }
  for (const auto& [text, count] : record.logs)
    AddLogCount(entry.logs, text, count);
}

}  // namespace

FoldOutcome FoldRecord(AnalyticsAggregate& aggregate, AnalyticsRecord& record) {
  CapRecordLogTexts(aggregate, record);
  FoldOutcome outcome = FoldOutcome::kNoUserAgent;
  if (!record.key.user_agent.empty()) {
    outcome = FoldOutcome::kFolded;
    auto found = aggregate.find(record.key);
    if (found != aggregate.end()) {
      // The entry keeps the OS name and type it was made with.
      AddInto(found->second, record.entry);
    } else if (aggregate.size() < kMaxAggregateEntries) {
      // Both parts are moved from, which leaves their contents unspecified until the clearing
      // below.
      aggregate.emplace(std::move(record.key), std::move(record.entry));
    } else {
      outcome = FoldOutcome::kOverEntryCap;
    }
  }
  // Emptied in place: a record is folded once per session, and its counters are many.
  record.key = AnalyticsKey();
  // The array has no heap storage to give away, so the move above only copied it and the old
  // counts are still here.
  record.entry.counts.fill(0);
  record.entry.logs.clear();
  return outcome;
}
