#include "feedback/analytics/session_fold.h"

#include <utility>

namespace {

bool SameKey(const AnalyticsKey& a, const AnalyticsKey& b) {
  return a.user_agent == b.user_agent && a.player_version == b.player_version &&
         a.render_mode == b.render_mode;
}

// The session's texts into the entry's, keeping the count of the aggregate's texts.
void FoldLogTexts(AnalyticsEntry& entry, FoldState& state) {
  if (!state.logs.SessionHasTexts())
    return;
  state.pass_texts += state.logs.FoldSessionInto(entry.logs, state.pass_texts);
}

}  // namespace

FoldOutcome FoldSession(AnalyticsAggregate& aggregate, AnalyticsRecord& record, FoldState& state) {
  FoldOutcome outcome = FoldOutcome::kNoUserAgent;
  const bool key_is_last = state.key_is_last && state.has_last;
  state.key_is_last = false;
  if (key_is_last || !record.key.user_agent.empty()) {
    auto found = key_is_last || (state.has_last && SameKey(state.last->first, record.key))
                     ? state.last
                     : aggregate.find(record.key);
    if (state.logs.SessionHasTexts() && !state.pass_texts_known) {
      state.pass_texts = DistinctLogTexts(aggregate);
      state.pass_texts_known = true;
    }
    outcome = FoldOutcome::kFolded;
    if (found != aggregate.end()) {
      // The entry keeps the OS name and type it was made with.
      AnalyticsEntry& entry = found->second;
      for (std::uint16_t slot : state.touched)
        entry.counts[slot] = SaturatingAdd(entry.counts[slot], record.entry.counts[slot]);
      FoldLogTexts(entry, state);
      state.last = found;
      state.has_last = true;
    } else if (aggregate.size() < kMaxAggregateEntries) {
      state.last = aggregate.emplace(std::move(record.key), std::move(record.entry)).first;
      state.has_last = true;
      FoldLogTexts(state.last->second, state);
    } else {
      // The record is dropped whole; its texts are no drop of their own.
      outcome = FoldOutcome::kOverEntryCap;
    }
  }
  // Emptied in place.
  for (std::uint16_t slot : state.touched)
    record.entry.counts[slot] = 0;
  state.touched.clear();
  state.logs.ClearSession();
  record.entry.logs.clear();
  for (std::string* text : {&record.key.user_agent, &record.key.player_version,
                            &record.key.render_mode, &record.key.os_name, &record.key.os_type})
    text->clear();
  return outcome;
}
