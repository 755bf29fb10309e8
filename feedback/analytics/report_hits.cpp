#include "feedback/analytics/report_hits.h"

#include <algorithm>
#include <map>
#include <string_view>

namespace {

struct Slot {
  std::string name;
  std::int64_t count;  // the working count, lowered as hits take their share
};

// Slot 0 (never reported), the APIs, the two script versions, then GLM versions 1 to 255.
std::vector<Slot> ItemTable(const AnalyticsCounts& counts, TraceBuffer& trace) {
  std::vector<Slot> slots;
  slots.reserve(1 + kApiCount + 2 + 255);
  slots.push_back({"", 0});
  for (int k = 1; k <= kApiCount; ++k)
    slots.push_back({std::to_string(k), counts[ApiSlot(k)]});
  for (int version = 2; version <= 3; ++version) {
    std::int32_t count = counts[ScriptVersionSlot(version)];
    trace.Write(std::to_string(count) + " " + std::to_string(version - 2));
    slots.push_back({"CS" + std::to_string(version), count});
  }
  for (int version = 1; version <= 255; ++version)
    slots.push_back({"GLM" + std::to_string(version), counts[GlmVersionSlot(version)]});
  // Stable: equal counts keep item order, so the same entry always gives the same lists.
  std::stable_sort(slots.begin(), slots.end(),
                   [](const Slot& a, const Slot& b) { return a.count < b.count; });
  return slots;
}

// Positive log texts grouped by count, ascending; texts of a group in byte-wise order.
using LogGroups = std::vector<std::pair<std::int32_t, std::vector<const std::string*>>>;
LogGroups GroupLogs(const AnalyticsLogCounts& logs) {
  std::map<std::int32_t, std::vector<const std::string*>> groups;
  for (const auto* item : SortedLogTexts(logs)) {
    if (item->second > 0)
      groups[item->second].push_back(&item->first);
  }
  return LogGroups(groups.begin(), groups.end());
}

class LogCursor {
 public:
  explicit LogCursor(const AnalyticsLogCounts& logs) : groups_(GroupLogs(logs)) {}
  bool left() const { return group_ < groups_.size(); }
  // Fills the hit's logs with up to kLogTextsPerHit texts of the current group.
  void Take(ReportHit& hit, std::int32_t& last_count) {
    const auto& [count, texts] = groups_[group_];
    std::size_t end = std::min(texts.size(), next_ + kLogTextsPerHit);
    for (std::size_t i = next_; i < end; ++i) {
      if (i != next_)
        hit.logs += '|';
      hit.logs += *texts[i];
    }
    hit.event2 = last_count = count;
    next_ = end;
    if (next_ == texts.size()) {
      ++group_;
      next_ = 0;
    }
  }

 private:
  LogGroups groups_;
  std::size_t group_ = 0;
  std::size_t next_ = 0;
};

ReportHit StartHit(const AnalyticsKey& key, std::int32_t event1, std::int32_t event2) {
  ReportHit hit;
  hit.os_name = key.os_name;
  hit.os_type = key.os_type;
  hit.player_version = key.player_version;
  hit.render_mode = key.render_mode;
  hit.user_agent = key.user_agent;
  hit.event1 = event1;
  hit.event2 = event2;
  return hit;
}

}  // namespace

void BuildReportHits(const AnalyticsKey& key,
                     const AnalyticsEntry& entry,
                     std::vector<ReportHit>& hits,
                     TraceBuffer& trace) {
  std::vector<Slot> slots = ItemTable(entry.counts, trace);
  LogCursor logs(entry.logs);
  std::int32_t last_items = 0;
  std::int32_t last_logs = 0;
  std::size_t p = 1;  // the slot sorted to the front is never reported
  while (p < slots.size() || logs.left()) {
    ReportHit hit = StartHit(key, last_items, last_logs);
    if (p < slots.size()) {
      std::int64_t share = slots[p].count;
      if (share <= 0) {
        ++p;
        continue;
      }
      for (std::size_t i = p; i < slots.size(); ++i) {
        if (i != p)
          hit.list += '|';
        hit.list += slots[i].name;
        slots[i].count -= share;
      }
      hit.event1 = last_items = static_cast<std::int32_t>(share);
      ++p;
    }
    if (logs.left())
      logs.Take(hit, last_logs);
    hits.push_back(std::move(hit));
  }
}
