// Report hits: how one entry is cut so that every count survives the trip.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "feedback/analytics/report_hits.h"

namespace {

// Cuts the entry under one fixed key and returns the hits; the trace output is gathered piece by
// piece and handed out only on request.
std::vector<ReportHit> Hits(const AnalyticsEntry& entry, std::string* trace_text = nullptr) {
  std::string text;
  TraceSink sink = [&](std::string_view piece) { text += piece; };
  std::vector<ReportHit> hits;
  {
    // The inner block destroys the buffer before the text is copied, so pieces it passes on only
    // at destruction are included too.
    TraceBuffer trace(sink);
    BuildReportHits(AnalyticsKey{"UA", "1.0", "gpu", "Windows 10", "x86"}, entry, hits, trace);
  }
  if (trace_text != nullptr)
    *trace_text = text;
  return hits;
}

// An empty text gives no parts, so an empty list counts as zero items rather than one unnamed
// item. std::getline reports nothing after a final bar, hence the extra part: "a|" gives "a" and
// "".
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty())
    return parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, '|'))
    parts.push_back(part);
  if (text.back() == '|')
    parts.push_back("");
  return parts;
}

// The comparable outline of a hit. It keeps the number of log texts instead of the texts, so that
// the case with 600 of them can be written on one line.
struct Summary {
  std::string list;
  std::int32_t event1;
  std::size_t log_count;
  std::int32_t event2;
  bool operator==(const Summary&) const = default;
};

std::vector<Summary> Summarise(const std::vector<ReportHit>& hits) {
  std::vector<Summary> out;
  for (const ReportHit& hit : hits)
    out.push_back({hit.list, hit.event1, Split(hit.logs).size(), hit.event2});
  return out;
}

// gtest finds this through the argument's type and prints both lists readably when they differ.
std::ostream& operator<<(std::ostream& out, const Summary& s) {
  return out << "{" << s.list << " e1=" << s.event1 << " logs=" << s.log_count << " e2=" << s.event2
             << "}";
}

TEST(ReportHits, TheCasesThatShapeTheRule) {
  AnalyticsEntry items;
  // Items are cut in layers. The smallest count, 2, goes out with all three names; API 17 is then
  // used up, and the other two need 5 - 2 = 3 more, which the second hit carries.
  items.counts[ApiSlot(17)] = 2;
  items.counts[GlmVersionSlot(10)] = 5;
  items.counts[ScriptVersionSlot(3)] = 5;

  AnalyticsEntry only_logs;
  // Log texts are not layered: those with the same count share a hit and event2 is that count. So
  // a and b travel together with 1, and c alone with 4.
  only_logs.logs = {{"a", 1}, {"b", 1}, {"c", 4}};

  AnalyticsEntry many_logs;
  // The 600 texts all have count 1 but are cut at 250 per hit, giving 250, 250 and 100. The single
  // API rides on the first of these hits instead of getting its own.
  many_logs.counts[ApiSlot(1)] = 1;
  for (int i = 0; i < 600; ++i)
    many_logs.logs["text" + std::to_string(1000 + i)] = 1;

  AnalyticsEntry negative;
  // Counts of zero or below yield no hit at all, for items and log texts alike.
  negative.counts[ApiSlot(4)] = -3;
  negative.counts[GlmVersionSlot(1)] = -1;
  negative.logs = {{"minus", -2}, {"zero", 0}};

  AnalyticsEntry mixed;
  mixed.counts[ApiSlot(2)] = 3;
  // The negative count must neither appear in the list nor lower event1 of the API beside it.
  mixed.counts[ApiSlot(9)] = -7;
  mixed.logs = {{"z", 2}};

  struct Case {
    const char* what;
    AnalyticsEntry entry;
    std::vector<Summary> hits;
  } cases[] = {
      {"two counts", items, {{"17|CS3|GLM10", 2, 0, 0}, {"CS3|GLM10", 3, 0, 0}}},
      {"only logs", only_logs, {{"", 0, 2, 1}, {"", 0, 1, 4}}},
      {"600 texts", many_logs, {{"1", 1, 250, 1}, {"", 1, 250, 1}, {"", 1, 100, 1}}},
      {"nothing positive", negative, {}},
      {"nothing at all", AnalyticsEntry{}, {}},
      {"negative beside positive", mixed, {{"2", 3, 1, 2}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Summarise(Hits(c.entry)), c.hits) << c.what;
}

TEST(ReportHits, KeyTextsAndTheScriptVersionTrace) {
  AnalyticsEntry entry;
  entry.counts[ScriptVersionSlot(2)] = 4;
  // Given out of order on purpose: the hit must list them sorted, as "a|b".
  entry.logs = {{"b", 1}, {"a", 1}};
  std::string trace;
  std::vector<ReportHit> hits = Hits(entry, &trace);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].user_agent, "UA");
  EXPECT_EQ(hits[0].player_version, "1.0");
  EXPECT_EQ(hits[0].render_mode, "gpu");
  EXPECT_EQ(hits[0].os_name, "Windows 10");
  EXPECT_EQ(hits[0].os_type, "x86");
  EXPECT_EQ(hits[0].logs, "a|b");
  EXPECT_EQ(trace, "4 00 1");
}

// Whatever the counts, what the hits carry adds up to the entry's positive counts.
TEST(ReportHits, CountsAddUpForAnyEntry) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    AnalyticsEntry entry;
    int used = static_cast<int>(random() % 40);
    // Counts range from -2 to 6, so zero, negative and equal counts are common. A slot drawn twice
    // keeps the later value.
    for (int i = 0; i < used; ++i)
      entry.counts[random() % kAnalyticsCounterCount] = static_cast<std::int32_t>(random() % 9) - 2;
    int texts = static_cast<int>(random() % 700);
    for (int i = 0; i < texts; ++i)
      entry.logs["t" + std::to_string(random() % 1000)] =
          static_cast<std::int32_t>(random() % 5) - 1;
    // Slots 2 and 258 are not items.
    entry.counts[2] = 0;
    // The random fill may have landed on either slot, and the expected items built below do not
    // cover them.
    entry.counts[258] = 0;

    std::map<std::string, std::int64_t> items;
    std::map<std::string, std::int64_t> logs;
    std::vector<ReportHit> hits = Hits(entry);
    std::size_t item_hits = 0;
    for (const ReportHit& hit : hits) {
      item_hits += hit.list.empty() ? 0 : 1;
      // The receiver can only add up, so the test does the same: event1 is credited to every name
      // in the list. Layers of 2 and 3 give an item its 5 back.
      for (const std::string& name : Split(hit.list))
        items[name] += hit.event1;
      for (const std::string& text : Split(hit.logs)) {
        EXPECT_EQ(logs.count(text), 0u) << "a text travels once";
        logs[text] += hit.event2;
      }
      EXPECT_LE(Split(hit.logs).size(), kLogTextsPerHit);
    }
    // The expectation is built straight from the slots, without the cutting rule, so it cannot
    // repeat a mistake made there.
    std::map<std::string, std::int64_t> want_items;
    std::set<std::int32_t> distinct;
    for (int k = 1; k <= kApiCount; ++k)
      if (entry.counts[ApiSlot(k)] > 0)
        want_items[std::to_string(k)] = entry.counts[ApiSlot(k)];
    for (int v = 2; v <= 3; ++v)
      if (entry.counts[ScriptVersionSlot(v)] > 0)
        want_items["CS" + std::to_string(v)] = entry.counts[ScriptVersionSlot(v)];
    for (int v = 1; v <= 255; ++v)
      if (entry.counts[GlmVersionSlot(v)] > 0)
        want_items["GLM" + std::to_string(v)] = entry.counts[GlmVersionSlot(v)];
    for (const auto& [name, count] : want_items)
      distinct.insert(static_cast<std::int32_t>(count));
    std::map<std::string, std::int64_t> want_logs;
    for (const auto& [text, count] : entry.logs)
      if (count > 0)
        want_logs[text] = count;
    // Comparing whole maps also catches a name that was sent without having a positive count.
    EXPECT_EQ(items, want_items) << round;
    EXPECT_EQ(logs, want_logs) << round;
    // One item hit per distinct positive count, no more: counts 2, 5 and 5 need two hits.
    EXPECT_EQ(item_hits, distinct.size()) << round;
  }
}

}  // namespace
