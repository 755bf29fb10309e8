#include "feedback/analytics/log_text_caps.h"

#include <algorithm>
#include <vector>

namespace {

thread_local LogTextDrops t_drops;

bool IsContinuationByte(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::size_t DistinctLogTexts(const AnalyticsAggregate& aggregate) {
  std::size_t texts = 0;
  for (const auto& [key, entry] : aggregate)
    texts += entry.logs.size();
  return texts;
}

std::string_view CapLogTextLength(std::string_view text) {
  if (text.size() <= kMaxLogTextLength)
    return text;
  std::size_t end = kMaxLogTextLength;
  // Back to the first byte of the character that does not fit whole (at most three steps).
  for (int steps = 0; steps < 3 && end > 0 && IsContinuationByte(text[end]); ++steps)
    --end;
  return text.substr(0, end);
}

void AddSessionLogText(AnalyticsLogCounts& logs, std::string_view text) {
  std::string_view kept = CapLogTextLength(text);
  if (kept.size() != text.size())
    ++t_drops.shortened;
  if (logs.size() >= kMaxLogTextsPerEntry && logs.find(kept) == logs.end()) {
    ++t_drops.over_entry_cap;
    return;
  }
  AddLogCount(logs, kept, 1);
}

void CapRecordLogTexts(const AnalyticsAggregate& aggregate, AnalyticsRecord& record) {
  if (record.entry.logs.empty() || record.key.user_agent.empty())
    return;
  CapRecordLogTexts(aggregate, aggregate.find(record.key), DistinctLogTexts(aggregate), record);
}

void CapRecordLogTexts(const AnalyticsAggregate& aggregate,
                       AnalyticsAggregate::const_iterator found,
                       std::size_t pass_texts,
                       AnalyticsRecord& record) {
  AnalyticsLogCounts& logs = record.entry.logs;
  if (logs.empty() || record.key.user_agent.empty())
    return;
  if (found == aggregate.end() && aggregate.size() >= kMaxAggregateEntries)
    return;  // the record is dropped whole; its texts are no drop of their own
  const AnalyticsLogCounts* held = found != aggregate.end() ? &found->second.logs : nullptr;
  // Only texts the entry does not hold yet count against the caps (adding to a held text makes
  // no new text); when all of them fit, nothing is dropped and their order does not matter.
  std::vector<AnalyticsLogCounts::iterator> fresh;
  for (auto item = logs.begin(); item != logs.end(); ++item) {
    if (held == nullptr || held->find(item->first) == held->end())
      fresh.push_back(item);
  }
  if (fresh.empty())
    return;
  std::size_t entry_texts = held != nullptr ? held->size() : 0;
  if (entry_texts + fresh.size() <= kMaxLogTextsPerEntry &&
      pass_texts + fresh.size() <= kMaxLogTextsPerPass)
    return;
  // Texts are taken in byte-wise order, so which ones a full entry keeps does not depend on
  // the hash map's order.
  std::sort(fresh.begin(), fresh.end(),
            [](const auto& a, const auto& b) { return a->first < b->first; });
  // Erasing one element of a hash map leaves the iterators to the others valid.
  for (auto item : fresh) {
    if (entry_texts >= kMaxLogTextsPerEntry) {
      ++t_drops.over_entry_cap;
      logs.erase(item);
    } else if (pass_texts >= kMaxLogTextsPerPass) {
      ++t_drops.over_pass_cap;
      logs.erase(item);
    } else {
      ++entry_texts;
      ++pass_texts;
    }
  }
}

LogTextDrops TakeLogTextDrops() {
  LogTextDrops drops = t_drops;
  t_drops = LogTextDrops();
  return drops;
}

std::string LogTextDropsLine(const LogTextDrops& drops) {
  if (!drops.any())
    return {};
  return "Log texts: " + std::to_string(drops.shortened) + " cut to " +
         std::to_string(kMaxLogTextLength) + " bytes, " + std::to_string(drops.over_entry_cap) +
         " dropped over " + std::to_string(kMaxLogTextsPerEntry) + " per entry, " +
         std::to_string(drops.over_pass_cap) + " dropped over " +
         std::to_string(kMaxLogTextsPerPass) + " per pass\n";
}
