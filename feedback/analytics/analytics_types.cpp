#include "feedback/analytics/analytics_types.h"

#include <limits>
#include <tuple>
#include <utility>

bool AnalyticsKeyLess::operator()(const AnalyticsKey& a, const AnalyticsKey& b) const {
  return std::tie(a.user_agent, a.player_version, a.render_mode) <
         std::tie(b.user_agent, b.player_version, b.render_mode);
}

std::int32_t SaturatingAdd(std::int32_t a, std::int64_t b) {
  std::int64_t sum = static_cast<std::int64_t>(a) + b;
  if (sum > std::numeric_limits<std::int32_t>::max())
    return std::numeric_limits<std::int32_t>::max();
  if (sum < std::numeric_limits<std::int32_t>::min())
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(sum);
}

void FoldRecord(AnalyticsAggregate& aggregate, AnalyticsRecord& record) {
  AnalyticsRecord taken = std::move(record);
  record = AnalyticsRecord();
  if (taken.key.user_agent.empty())
    return;
  auto found = aggregate.find(taken.key);
  if (found == aggregate.end()) {
    if (aggregate.size() < kMaxAggregateEntries)
      aggregate.emplace(std::move(taken.key), std::move(taken.entry));
    return;
  }
  // The entry keeps the OS name and type it was made with.
  AnalyticsEntry& entry = found->second;
  for (int i = 0; i < kAnalyticsCounterCount; ++i)
    entry.counts[i] = SaturatingAdd(entry.counts[i], taken.entry.counts[i]);
  for (auto& [text, count] : taken.entry.logs) {
    auto [slot, inserted] = entry.logs.try_emplace(text, count);
    if (!inserted)
      slot->second = SaturatingAdd(slot->second, count);
  }
}
