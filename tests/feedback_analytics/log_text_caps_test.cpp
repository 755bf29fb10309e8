// The log-text caps: a text's length, distinct texts per entry and per pass, and the one count
// of what was dropped.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "feedback/analytics/extraction.h"
#include "feedback/analytics/log_text_caps.h"
#include "feedback/analytics/summary_text.h"
#include "tests/feedback_analytics/streams/record_stream.h"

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

// A playing session as a test describes it: its user agent ("" for none) and its log texts in
// the order sent.
struct SessionTexts {
  std::string agent;
  std::vector<std::string> texts;
};
using FileSessions = std::vector<SessionTexts>;

struct FoldResult {
  AnalyticsAggregate aggregate;
  LogTextDrops drops;
};

const std::string kOsName = "Windows 10";
const std::string kOsType = "x86_64";

// Each session's texts added to a record one by one and the record folded: what the caps mean.
FoldResult FoldedAsRecords(const std::vector<FileSessions>& files) {
  (void)TakeLogTextDrops();
  FoldResult result;
  for (const FileSessions& file : files) {
    for (const SessionTexts& session : file) {
      AnalyticsRecord record;
      if (!session.agent.empty())
        record.key = {session.agent, "", "", kOsName, kOsType};
      for (const std::string& text : session.texts)
        AddSessionLogText(record.entry.logs, text);
      FoldRecord(result.aggregate, record);
    }
  }
  result.drops = TakeLogTextDrops();
  return result;
}

// The same sessions sent as record streams, one per file, and extracted in one pass.
FoldResult FoldedByExtraction(const std::vector<FileSessions>& files, bool values_inline) {
  (void)TakeLogTextDrops();
  FoldResult result;
  ApiCodeMap api;
  TraceBuffer trace(TraceSink{});
  ExtractionSettings settings{api, kOsName, kOsType, trace};
  for (const FileSessions& file : files) {
    analytics_streams::RecordStream stream;
    stream.SendValuesInline(values_inline);
    for (const SessionTexts& session : file) {
      if (!session.agent.empty())
        stream.Record(".analytics.useragent", session.agent);
      for (const std::string& text : session.texts)
        stream.Record(".analytics.log", text);
      stream.Session();
    }
    ExtractRecords(reinterpret_cast<const std::uint8_t*>(stream.bytes().data()),
                   stream.bytes().size(), settings, result.aggregate);
  }
  result.drops = TakeLogTextDrops();
  return result;
}

// Texts numbered in an order that is not their byte-wise order, so that which texts a full entry
// keeps shows.
std::string Numbered(std::uint32_t n) {
  return "text " + std::to_string((n * 7919u) % 100003u);
}

// `count` texts drawn from `pool` numbered texts, the same stream for the same seed.
std::vector<std::string> Drawn(std::uint32_t& seed, int count, std::uint32_t pool) {
  std::vector<std::string> texts;
  for (int i = 0; i < count; ++i) {
    seed = seed * 1103515245u + 12345u;
    texts.push_back(Numbered((seed >> 8) % pool));
  }
  return texts;
}

TEST(LogTextCapsTest, ExtractionFoldsTextsAsRecordsWouldAcrossTheCaps) {
  const std::string long_a(5000, 'x');
  const std::string long_b(6000, 'x');                 // the same text as long_a once cut
  const std::string at_limit(kMaxLogTextLength, 'x');  // and the same as both, uncut
  const std::string across = std::string(kMaxLogTextLength - 1, 'y') + "\xC3\xA9z";
  struct Case {
    const char* what;
    std::function<std::vector<FileSessions>()> files;
  } cases[] = {
      {"repeated and one-off texts under the caps, two files",
       [] {
         std::uint32_t seed = 1;
         std::vector<FileSessions> files(2);
         for (int s = 0; s < 40; ++s) {
           std::vector<std::string> texts = Drawn(seed, 6, 12);
           texts.push_back("once " + std::to_string(s));
           files[s % 2].push_back({s % 3 == 0 ? "B" : "A", texts});
         }
         return files;
       }},
      {"one session over the entry cap, with texts again before and after it",
       [] {
         std::vector<std::string> texts;
         for (std::uint32_t i = 0; i < kMaxLogTextsPerEntry + 120; ++i) {
           texts.push_back(Numbered(i));
           texts.push_back(Numbered(i / 2));
         }
         texts.push_back(Numbered(kMaxLogTextsPerEntry + 100));
         return std::vector<FileSessions>{{{"A", texts}, {"A", {Numbered(3), Numbered(900)}}}};
       }},
      {"an entry filled over sessions, then the pass over entries",
       [] {
         std::uint32_t seed = 7;
         std::vector<FileSessions> files(3);
         for (int s = 0; s < 90; ++s)
           files[s / 30].push_back({"agent " + std::to_string(s % 6), Drawn(seed, 60, 3000)});
         return files;
       }},
      {"cut, empty and repeated long texts",
       [&] {
         FileSessions file;
         file.push_back({"A", {long_a, long_b, at_limit, "", "", across, long_b}});
         file.push_back({"A", {at_limit, "", across}});
         return std::vector<FileSessions>{file, file};
       }},
      {"sessions without user agent and records over the aggregate cap",
       [] {
         std::uint32_t seed = 11;
         FileSessions file;
         file.push_back({"", Drawn(seed, 30, 40)});
         for (std::size_t s = 0; s < kMaxAggregateEntries + 4; ++s)
           file.push_back({"agent " + std::to_string(s), Drawn(seed, 12, 40)});
         file.push_back({"agent 3", Drawn(seed, 12, 60)});
         return std::vector<FileSessions>{file};
       }},
  };
  LogTextDrops all;  // the cases reach every cap
  for (const Case& c : cases) {
    std::vector<FileSessions> files = c.files();
    FoldResult expected = FoldedAsRecords(files);
    all.shortened += expected.drops.shortened;
    all.over_entry_cap += expected.drops.over_entry_cap;
    all.over_pass_cap += expected.drops.over_pass_cap;
    for (bool values_inline : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (values_inline ? ", texts sent inline" : ""));
      FoldResult got = FoldedByExtraction(files, values_inline);
      EXPECT_EQ(got.drops.shortened, expected.drops.shortened);
      EXPECT_EQ(got.drops.over_entry_cap, expected.drops.over_entry_cap);
      EXPECT_EQ(got.drops.over_pass_cap, expected.drops.over_pass_cap);
      ASSERT_EQ(got.aggregate.size(), expected.aggregate.size());
      for (auto g = got.aggregate.begin(), e = expected.aggregate.begin(); g != got.aggregate.end();
           ++g, ++e) {
        EXPECT_EQ(g->first.user_agent, e->first.user_agent);
        EXPECT_EQ(FormatDailySummary(g->first, g->second), FormatDailySummary(e->first, e->second));
        EXPECT_TRUE(g->second == e->second) << g->first.user_agent;
      }
    }
  }
  EXPECT_NE(all.shortened, 0u);
  EXPECT_NE(all.over_entry_cap, 0u);
  EXPECT_NE(all.over_pass_cap, 0u);
}

}  // namespace
}  // namespace glint::testing
