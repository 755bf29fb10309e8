// Extraction of analytics records from one file's AMF3 stream and their folding into the
// aggregate.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "feedback/analytics/extraction.h"
#include "tests/feedback_analytics/streams/record_stream.h"

namespace {

using analytics_streams::Null;
using analytics_streams::RecordStream;

// Index 4 holds API code 5, which the tests expect in counter 263.
const std::string kApi5 = ApiNameTable()[4];

// Holds what one extraction needs, with fixed OS texts so that the keys can be predicted. The sink
// captures this object's address, so a copied Extractor would still write its trace into the
// original's trace_text.
struct Extractor {
  ApiCodeMap api;
  std::string os_name = "Windows 10";
  std::string os_type = "x86_64";
  std::string trace_text;
  TraceSink sink = [this](std::string_view text) { trace_text += text; };

  // The aggregate is taken by value and handed back, so passing in an earlier result acts as a
  // further file of the same pass, while leaving it out starts a new pass.
  AnalyticsAggregate Run(const std::string& bytes, AnalyticsAggregate aggregate = {}) {
    // The buffer lives only for this call; tests read trace_text after Run has returned.
    TraceBuffer trace(sink);
    ExtractionSettings settings{api, os_name, os_type, trace};
    ExtractRecords(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), settings,
                   aggregate);
    return aggregate;
  }
};

// The session of the two-session example: one user agent, GLM 10, the 5th API twice, "x" twice.
RecordStream& ExampleSession(RecordStream& stream) {
  // The stream opens with a session boundary before any record, so an empty session comes first
  // and must add nothing. The last session has no boundary after it and ends with the stream.
  return stream.Session()
      .Record(".analytics.useragent", std::string("UA"))
      .Record(".analytics.glm.version", 10)
      .Record(".analytics.api", kApi5)
      .Record(".analytics.api", kApi5)
      .Record(".analytics.log", std::string("x"))
      .Record(".analytics.log", std::string("x"))
      .Session()
      .Record(".analytics.wmode", std::string("direct"));  // no user agent: dropped
}

TEST(Extraction, TwoSessionFileGivesOneEntry) {
  Extractor extractor;
  RecordStream stream;
  AnalyticsAggregate aggregate = extractor.Run(ExampleSession(stream).bytes());
  ASSERT_EQ(aggregate.size(), 1u);
  const auto& [key, entry] = *aggregate.begin();
  EXPECT_EQ(key.user_agent, "UA");
  EXPECT_EQ(key.player_version, "");
  // Still empty although the dropped session sent "direct": nothing of one session may leak into
  // the entry of another.
  EXPECT_EQ(key.render_mode, "");
  EXPECT_EQ(key.os_name, "Windows 10");
  EXPECT_EQ(key.os_type, "x86_64");
  AnalyticsEntry expected;
  // GLM version v is counted at v + 2, so 10 lands in counter 12. API code c is counted at c +
  // 258, so 5 lands in 263. The version comes once in the session, the API twice.
  expected.counts[12] = 1;
  expected.counts[263] = 2;
  expected.logs["x"] = 2;
  EXPECT_EQ(entry, expected);

  // A second file in the same pass adds to the same entry.
  aggregate = extractor.Run(stream.bytes(), aggregate);
  ASSERT_EQ(aggregate.size(), 1u);
  expected.counts[12] = 2;
  expected.counts[263] = 4;
  expected.logs["x"] = 4;
  EXPECT_EQ(aggregate.begin()->second, expected);
}

TEST(Extraction, ValuesAndShapesOfRecords) {
  // Each case is one session with user agent "UA" followed by `body`; `slot`/`count` is the one
  // counter expected (or -1 for none), `version` the player version expected.
  struct Case {
    const char* what;
    std::function<void(RecordStream&)> body;
    int slot;
    std::string version;
  };
  // Returns its argument unchanged; its use is to turn each lambda into a std::function inside the
  // braced table.
  auto with = [](std::function<void(RecordStream&)> build) { return build; };
  Case cases[] = {
      {"glm 0 ignored", with([](RecordStream& s) { s.Record(".analytics.glm.version", 0); }), -1,
       ""},
      {"glm 256 ignored", with([](RecordStream& s) { s.Record(".analytics.glm.version", 256); }),
       -1, ""},
      {"glm 255", with([](RecordStream& s) { s.Record(".analytics.glm.version", 255); }), 257, ""},
      {"glm as double ignored",
       with([](RecordStream& s) { s.Record(".analytics.glm.version", 10.0); }), -1, ""},
      {"glm as text ignored",
       with([](RecordStream& s) { s.Record(".analytics.glm.version", std::string("10")); }), -1,
       ""},
      {"cs 1 ignored", with([](RecordStream& s) { s.Record(".analytics.cs.version", 1); }), -1, ""},
      {"cs 2", with([](RecordStream& s) { s.Record(".analytics.cs.version", 2); }), 0, ""},
      {"cs 3", with([](RecordStream& s) { s.Record(".analytics.cs.version", 3); }), 1, ""},
      {"unknown api ignored", with([](RecordStream& s) {
         // The name has the right form but is not in the table, so it has no code and no counter.
         s.Record(".analytics.api", std::string("glint.nothing::Here"));
       }),
       -1, ""},
      {"api 137",
       with([](RecordStream& s) { s.Record(".analytics.api", std::string(ApiNameTable()[136])); }),
       395, ""},
      {"version null skipped",
       with([](RecordStream& s) { s.Record(".analytics.player.version", Null{}); }), -1, ""},
      {"version integer skipped",
       with([](RecordStream& s) { s.Record(".analytics.player.version", 32); }), -1, ""},
      {"later version wins", with([](RecordStream& s) {
         // Within one session a key part overwrites the earlier one, and no second entry appears
         // for "1.0".
         s.Record(".analytics.player.version", std::string("1.0"))
             .Record(".analytics.player.version", std::string("2.0"));
       }),
       -1, "2.0"},
      {"top-level string and integer skipped", with([](RecordStream& s) {
         // Values outside an object are read past, and the record after them still counts.
         s.Top(std::string("between")).Top(7).Record(".analytics.cs.version", 3);
       }),
       1, ""},
      {"unknown key ignored", with([](RecordStream& s) {
         s.Record(".analytics.other", std::string("x")).Record(".analytics.cs.version", 3);
       }),
       1, ""},
      {"zero-member object skipped",
       with([](RecordStream& s) { s.Object({}).Record(".analytics.cs.version", 3); }), 1, ""},
      {"one-member object of a value key skipped", with([](RecordStream& s) {
         // The object names a valid key but has no value. The expected count of 1 comes from the
         // full record that follows.
         s.Object({{"key", std::string(".analytics.cs.version")}})
             .Record(".analytics.cs.version", 3);
       }),
       1, ""},
      {"three members end the file", with([](RecordStream& s) {
         // Reading stops at this object, so the valid record after it is lost as well, but the
         // session read so far is still folded, with its user agent and no counts.
         s.Object({{"a", std::string(".analytics.cs.version")}, {"b", 3}, {"c", 3}})
             .Record(".analytics.cs.version", 3);
       }),
       -1, ""},
      {"a key that is not text ends the file", with([](RecordStream& s) {
         // The integer 5 in the key's place stops the reading: neither this object's value 3 nor
         // the record after it may reach counter 1.
         s.Record("", 0).Object({{"key", 5}, {"value", 3}}).Record(".analytics.cs.version", 3);
       }),
       -1, ""},
      {"unknown marker ends the file",
       with([](RecordStream& s) { s.Raw("\x12").Record(".analytics.cs.version", 3); }), -1, ""},
      {"truncated value ends the file, what came before counts", with([](RecordStream& s) {
         // In AMF3, 06 marks a string and 21 hex is 33, that is 16 * 2 + 1: an inline string of 16
         // bytes, of which only three follow. The literal is in two pieces because a, b and c are
         // hex digits and would otherwise be read as part of the \x21 escape.
         s.Record(".analytics.cs.version", 3)
             .Raw(
                 "\x06\x21"
                 "abc");
       }),
       1, ""},
  };
  for (Case& c : cases) {
    RecordStream stream;
    // Sent before the body, so that even a body that ends the file early leaves exactly one entry
    // to look at.
    stream.Record(".analytics.useragent", std::string("UA"));
    c.body(stream);
    Extractor extractor;
    AnalyticsAggregate aggregate = extractor.Run(stream.bytes());
    ASSERT_EQ(aggregate.size(), 1u) << c.what;
    AnalyticsEntry expected;
    // With slot -1 the expected entry stays all zero, so the comparison also proves that no other
    // counter or log text was touched.
    if (c.slot >= 0)
      expected.counts[c.slot] = 1;
    EXPECT_EQ(aggregate.begin()->second, expected) << c.what;
    EXPECT_EQ(aggregate.begin()->first.player_version, c.version) << c.what;
  }
}

// A session is kept only if it has a user agent. One that was never sent and one sent as null are
// treated alike, whatever else the session holds, and input of zero length is accepted.
TEST(Extraction, SessionsWithoutUserAgentAndEmptyInputAddNothing) {
  Extractor extractor;
  RecordStream only_mode;
  only_mode.Record(".analytics.wmode", std::string("gpu")).Record(".analytics.api", kApi5);
  EXPECT_TRUE(extractor.Run(only_mode.bytes()).empty());
  EXPECT_TRUE(extractor.Run("").empty());
  RecordStream null_agent;
  null_agent.Record(".analytics.useragent", Null{}).Record(".analytics.api", kApi5);
  EXPECT_TRUE(extractor.Run(null_agent.bytes()).empty());
}

TEST(Extraction, KeysSeparateEntriesAndOsTextsComeFromTheSystem) {
  Extractor extractor;
  RecordStream stream;
  // The three sessions differ only in mode and "direct" comes back after "gpu", so the result must
  // be two entries with counts 2 and 1, not three entries.
  for (const char* mode : {"direct", "gpu", "direct"}) {
    stream.Record(".analytics.useragent", std::string("UA"))
        .Record(".analytics.player.version", std::string("3.1"))
        .Record(".analytics.wmode", std::string(mode))
        .Record(".analytics.cs.version", 2)
        .Session();
  }
  AnalyticsAggregate aggregate = extractor.Run(stream.bytes());
  ASSERT_EQ(aggregate.size(), 2u);
  // The aggregate iterates in key order, which puts "direct" before "gpu".
  EXPECT_EQ(aggregate.begin()->first.render_mode, "direct");
  EXPECT_EQ(aggregate.begin()->second.counts[0], 2);
  EXPECT_EQ(std::next(aggregate.begin())->second.counts[0], 1);
}

// Sessions of many keys, in any order, sent as back-references and inline: each finds the entry
// a record of the same key would, including when a key part comes twice (the last one counts),
// comes as a value that is not text (skipped), or is missing, and past the aggregate's cap.
TEST(Extraction, SessionsFoldIntoTheEntriesTheirKeysGiveAsRecordsWould) {
  // The empty agent stands for a session that sends no user agent at all; such sessions must be
  // dropped on both sides.
  const std::vector<std::string> agents = {"UA one", "UA two", ""};
  const std::vector<std::string> versions = {"1.0", "2.0"};
  const std::vector<std::string> modes = {"direct", "gpu", "window"};
  // A small generator with a fixed seed, so both rounds and every run draw the same kind of
  // sequence. The low eight bits are shifted out because they repeat after short periods in a
  // generator of this kind.
  std::uint32_t seed = 5;
  auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (bool values_inline : {false, true}) {
    SCOPED_TRACE(values_inline ? "texts sent inline" : "texts sent as back-references");
    RecordStream stream;
    stream.SendValuesInline(values_inline);
    AnalyticsAggregate expected;
    // Ends a session whose key parts the caller has already put on the stream. It folds the
    // matching record into the expected aggregate, then sends the one counted record and the
    // boundary, so both sides see the sessions in the same order, which decides who gets in before
    // the cap.
    auto session = [&](const std::string& agent, const std::string& version,
                       const std::string& mode, int script) {
      AnalyticsRecord record;
      if (!agent.empty())
        record.key = {agent, version, mode, "Windows 10", "x86_64"};
      record.entry.counts[ScriptVersionSlot(script)] = 1;
      FoldRecord(expected, record);
      stream.Record(".analytics.cs.version", script).Session();
    };
    for (int i = 0; i < 300; ++i) {
      const std::string& agent = agents[next(3)];
      const std::string& version = versions[next(2)];
      const std::string& mode = modes[next(3)];
      // Variants 0 and 1 disturb the key parts, while 2 and 3 send them plainly.
      std::uint32_t variant = next(4);
      if (variant == 0)  // a part sent twice: the last one counts
        stream.Record(".analytics.wmode", std::string("never kept"));
      if (!agent.empty())
        stream.Record(".analytics.useragent", agent);
      stream.Record(".analytics.player.version", version).Record(".analytics.wmode", mode);
      // Sent after the real version, so a skipped value must also leave the earlier text in place.
      if (variant == 1)  // a part that is not text is skipped
        stream.Record(".analytics.player.version", 7);
      session(agent, version, mode, 2 + static_cast<int>(next(2)));
    }
    // Past the cap: new keys are dropped, the first ones still fold.
    for (std::size_t i = 0; i < kMaxAggregateEntries + 3; ++i) {
      // The modulus gives one agent more than the cap allows, and the last two rounds come back to
      // agents 0 and 1 once the cap has been passed.
      std::string agent = "agent " + std::to_string(i % (kMaxAggregateEntries + 1));
      stream.Record(".analytics.useragent", agent);
      session(agent, "", "", 3);
      // A session of a fixed key follows each new agent, so extraction keeps switching between
      // keys and must go on finding this one when the aggregate is full.
      stream.Record(".analytics.useragent", std::string("UA one"))
          .Record(".analytics.player.version", std::string("1.0"))
          .Record(".analytics.wmode", std::string("gpu"));
      session("UA one", "1.0", "gpu", 2);
    }
    Extractor extractor;
    // An empty sink: this test has no use for the trace.
    extractor.sink = nullptr;
    AnalyticsAggregate got = extractor.Run(stream.bytes());
    // Must stop the test on a mismatch, because the loop below checks only one of the two
    // iterators for its end.
    ASSERT_EQ(got.size(), expected.size());
    for (auto g = got.begin(), e = expected.begin(); g != got.end(); ++g, ++e) {
      EXPECT_EQ(g->first.user_agent, e->first.user_agent);
      EXPECT_EQ(g->first.player_version, e->first.player_version);
      EXPECT_EQ(g->first.render_mode, e->first.render_mode);
      EXPECT_EQ(g->first.os_name, e->first.os_name);
      EXPECT_EQ(g->first.os_type, e->first.os_type);
      EXPECT_TRUE(g->second == e->second) << g->first.user_agent;
    }
  }
}

TEST(Extraction, AggregateEntriesAreCappedAndCountsSaturate) {
  AnalyticsAggregate aggregate;
  // Five more distinct agents than fit. The first ones folded keep their places and the late ones
  // are dropped, so "UA0" is certain to be present below.
  for (std::size_t i = 0; i < kMaxAggregateEntries + 5; ++i) {
    AnalyticsRecord record;
    record.key.user_agent = "UA" + std::to_string(i);
    FoldRecord(aggregate, record);
  }
  EXPECT_EQ(aggregate.size(), kMaxAggregateEntries);
  // A key already present still folds once the cap is reached.
  AnalyticsRecord again;
  again.key.user_agent = "UA0";
  // The counter and the text go to the largest 32-bit value first; the 5 added by the next record
  // must leave both there instead of wrapping round.
  again.entry.counts[ApiSlot(1)] = INT32_MAX;
  again.entry.logs["t"] = INT32_MAX;
  FoldRecord(aggregate, again);
  AnalyticsRecord more = {};
  more.key.user_agent = "UA0";
  more.entry.counts[ApiSlot(1)] = 5;
  more.entry.logs["t"] = 5;
  FoldRecord(aggregate, more);
  // "UA0" sorts before every other agent name used here, so it is the first entry.
  const AnalyticsEntry& entry = aggregate.begin()->second;
  EXPECT_EQ(entry.counts[ApiSlot(1)], INT32_MAX);
  EXPECT_EQ(entry.logs.at("t"), INT32_MAX);
}

TEST(Extraction, TraceShowsEachValueAndWhatWasUsed) {
  Extractor extractor;
  RecordStream stream;
  // Covers the ways a value can show in the trace: ".tlm.meta" is marked as ignored, a used key
  // shows its value, an unknown key shows its name alone, and an integer outside any object leaves
  // an empty pair of braces. The texts "m" and "o" must not appear.
  stream.Record(".tlm.meta", std::string("m"))
      .Record(".analytics.useragent", std::string("UA"))
      .Record(".analytics.glm.version", 12)
      .Record(".analytics.other", std::string("o"))
      .Top(1);
  extractor.Run(stream.bytes());
  // The whole text is compared, so the line breaks around the braces are part of what is fixed
  // here.
  EXPECT_EQ(extractor.trace_text,
            "\n{\n.tlm.meta: ignore\n}\n"
            "\n{\n.analytics.useragent: UA\n}\n"
            "\n{\n.analytics.glm.version: 12\n}\n"
            "\n{\n.analytics.other:\n}\n"
            "\n{\n}\n");
}
}  // namespace
