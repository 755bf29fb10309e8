// Folding a stream's sessions one after another into the same aggregate: a session sets few of
// the many counters, consecutive sessions mostly share their key, and a file sends the same log
// texts again and again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "feedback/analytics/analytics_types.h"
#include "feedback/analytics/log_text_caps.h"
#include "feedback/analytics/pass_figures.h"

struct FoldState {
  // The counters of the record that are not 0, each once.
  std::vector<std::uint16_t> touched;
  // The session's log texts (the record's own log map stays empty).
  FileLogTexts logs;
  // The entry the last fold went to (entries never move while the aggregate only grows).
  AnalyticsAggregate::iterator last;
  bool has_last = false;
  // Set by the caller for one fold: the record's key is `last`'s, found without its texts (the
  // record's key strings are then left empty).
  bool key_is_last = false;
  // The distinct log texts of the aggregate, counted once and then kept up to date.
  std::size_t pass_texts = 0;
  bool pass_texts_known = false;
};

// FoldRecord for a record whose counters that are not 0 are all in state.touched and whose log
// texts are the session's texts in state.logs, with the same result; it adds and clears only
// those counters and texts. The state must be used with one aggregate, to which nothing but these
// folds happens while it is in use.
FoldOutcome FoldSession(AnalyticsAggregate& aggregate, AnalyticsRecord& record, FoldState& state);
