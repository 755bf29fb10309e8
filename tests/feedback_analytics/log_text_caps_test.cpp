// The log-text caps: a text's length, distinct texts per entry and per pass, and the one count
// of what was dropped.
#include <gtest/gtest.h>

#include "feedback/analytics/log_text_caps.h"

namespace glint::testing {
namespace {

AnalyticsRecord Session(const std::string& agent, int first, int texts) {
  AnalyticsRecord record;
  record.key.user_agent = agent;
  for (int i = first; i < first + texts; ++i)
    AddSessionLogText(record.entry.logs, "text " + std::to_string(i));
  return record;
}

std::size_t TextsIn(const AnalyticsAggregate& aggregate) {
  std::size_t texts = 0;
  for (const auto& [key, entry] : aggregate)
    texts += entry.logs.size();
  return texts;
}

TEST(LogTextCapsTest, LongTextsAreCutAtACharacterBoundary) {
  struct Case {
    std::string text;
    std::size_t kept;
  } cases[] = {
      {std::string(kMaxLogTextLength, 'a'), kMaxLogTextLength},
      {std::string(kMaxLogTextLength + 1, 'a'), kMaxLogTextLength},
      // A two-byte character across the limit goes whole.
      {std::string(kMaxLogTextLength - 1, 'a') + "\xC3\xA9", kMaxLogTextLength - 1},
      // A four-byte character ending right at the limit stays.
      {std::string(kMaxLogTextLength - 4, 'a') + "\xF0\x9F\x98\x80" + "b", kMaxLogTextLength},
  };
  (void)TakeLogTextDrops();
  for (const auto& c : cases)
    EXPECT_EQ(CapLogTextLength(c.text).size(), c.kept) << c.text.size();
  AnalyticsLogCounts logs;
  AddSessionLogText(logs, std::string(5000, 'x'));
  AddSessionLogText(logs, std::string(6000, 'x'));  // the same text once cut: counted together
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs.begin()->first.size(), kMaxLogTextLength);
  EXPECT_EQ(logs.begin()->second, 2);
  EXPECT_EQ(TakeLogTextDrops().shortened, 2u);
}

TEST(LogTextCapsTest, DistinctTextsAreCappedPerEntryAndPerPassAndCounted) {
  (void)TakeLogTextDrops();
  // One session with more distinct texts than an entry holds keeps the first ones.
  AnalyticsRecord big = Session("A", 0, kMaxLogTextsPerEntry + 50);
  EXPECT_EQ(big.entry.logs.size(), kMaxLogTextsPerEntry);
  AnalyticsAggregate aggregate;
  FoldRecord(aggregate, big);
  // Known texts still count; new ones do not enter the full entry.
  AnalyticsRecord again = Session("A", 0, 10);
  AddSessionLogText(again.entry.logs, "a text the entry has not seen");
  FoldRecord(aggregate, again);
  EXPECT_EQ(aggregate.begin()->second.logs.size(), kMaxLogTextsPerEntry);
  EXPECT_EQ(aggregate.begin()->second.logs.at("text 0"), 2);
  LogTextDrops drops = TakeLogTextDrops();
  EXPECT_EQ(drops.over_entry_cap, 51u);
  EXPECT_EQ(drops.over_pass_cap, 0u);

  // Other entries fill the pass up to its cap; beyond it, texts are dropped, counts of held
  // texts still add.
  int agent = 0;
  while (TextsIn(aggregate) < kMaxLogTextsPerPass) {
    AnalyticsRecord record = Session("B" + std::to_string(agent++), 0, kMaxLogTextsPerEntry);
    FoldRecord(aggregate, record);
  }
  EXPECT_EQ(TextsIn(aggregate), kMaxLogTextsPerPass);
  AnalyticsRecord late = Session("Z", 0, 3);
  FoldRecord(aggregate, late);
  EXPECT_EQ(TextsIn(aggregate), kMaxLogTextsPerPass);
  drops = TakeLogTextDrops();
  EXPECT_EQ(drops.over_pass_cap, 3u);
  EXPECT_EQ(LogTextDropsLine(drops),
            "Log texts: 0 cut to 1024 bytes, 0 dropped over 500 per entry, 3 dropped over 2000 "
            "per pass\n");
  EXPECT_EQ(LogTextDropsLine(TakeLogTextDrops()), "");
}

}  // namespace
}  // namespace glint::testing
