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

std::uint32_t FileLogTexts::NumberOf(std::string_view kept) {
  HashedLogText hashed{kept, LogTextHash()(kept)};
  if (2 * (texts_.size() + 1) > slots_.size())
    Grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hashed.hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == 0) {
      auto number = static_cast<std::uint32_t>(texts_.size());
      texts_.push_back({hashed});
      slots_[i] = number + 1;
      return number;
    }
    const HashedLogText& known = texts_[slots_[i] - 1].kept;
    if (known.hash == hashed.hash && known.text == kept)
      return slots_[i] - 1;
  }
}

void FileLogTexts::Grow() {
  std::vector<std::uint32_t> slots(slots_.empty() ? 64 : 2 * slots_.size());
  const std::size_t mask = slots.size() - 1;
  for (std::uint32_t number = 0; number < texts_.size(); ++number) {
    std::size_t i = texts_[number].kept.hash & mask;
    while (slots[i] != 0)
      i = (i + 1) & mask;
    slots[i] = number + 1;
  }
  slots_.swap(slots);
}

void FileLogTexts::AddToSession(std::uint32_t number, bool cut) {
  if (cut)
    ++t_drops.shortened;
  Text& text = texts_[number];
  if (text.session_count == 0) {
    if (session_.size() >= kMaxLogTextsPerEntry) {
      ++t_drops.over_entry_cap;
      return;
    }
    session_.push_back(number);
  }
  text.session_count = SaturatingAdd(text.session_count, 1);
}

std::size_t FileLogTexts::FoldSessionInto(AnalyticsLogCounts& logs, std::size_t pass_texts) {
  // Texts the entry holds add up whatever the caps; the others are fresh.
  fresh_.clear();
  for (std::uint32_t number : session_) {
    const Text& text = texts_[number];
    if (auto held = logs.find(text.kept); held != logs.end())
      held->second = SaturatingAdd(held->second, text.session_count);
    else
      fresh_.push_back(number);
  }
  if (fresh_.empty())
    return 0;
  std::size_t entry_texts = logs.size();
  if (entry_texts + fresh_.size() > kMaxLogTextsPerEntry ||
      pass_texts + fresh_.size() > kMaxLogTextsPerPass) {
    // In byte-wise order, as CapRecordLogTexts takes them.
    std::sort(fresh_.begin(), fresh_.end(), [this](std::uint32_t a, std::uint32_t b) {
      return texts_[a].kept.text < texts_[b].kept.text;
    });
    std::size_t kept = 0;
    for (std::uint32_t number : fresh_) {
      if (entry_texts >= kMaxLogTextsPerEntry) {
        ++t_drops.over_entry_cap;
      } else if (pass_texts >= kMaxLogTextsPerPass) {
        ++t_drops.over_pass_cap;
      } else {
        ++entry_texts;
        ++pass_texts;
        fresh_[kept++] = number;
      }
    }
    fresh_.resize(kept);
  }
  for (std::uint32_t number : fresh_) {
    const Text& text = texts_[number];
    logs.emplace(std::string(text.kept.text), SaturatingAdd(0, text.session_count));
  }
  return fresh_.size();
}

void FileLogTexts::ClearSession() {
  for (std::uint32_t number : session_)
    texts_[number].session_count = 0;
  session_.clear();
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
