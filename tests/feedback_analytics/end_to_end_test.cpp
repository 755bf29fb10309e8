// The whole road inside the analytics code: players' record streams in intermediate files,
// a processing pass, a sending pass, and the documents the collection host received, whose
// counts must add up to exactly what the players sent.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "feedback/analytics/feedback_analytics.h"
#include "tests/feedback_analytics/analytics_machine.h"
#include "tests/feedback_analytics/streams/record_stream.h"
#include "tests/feedback_analytics/xml_check.h"

namespace {

using analytics_streams::RecordStream;
using EntryKey = std::tuple<std::string, std::string, std::string>;
// Per entry: item name or log text -> count.
using Tally = std::map<EntryKey, std::map<std::string, std::int64_t>>;

// Parts come from getline, so an empty text gives no parts and a trailing separator adds none:
// "a,b," gives two. A document with an empty item or log list therefore creates no key in the
// tallies, just as the sending side creates a key only when it counts something.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, separator))
    parts.push_back(part);
  return parts;
}

class EndToEndTest : public AnalyticsMachineTest {};

TEST_F(EndToEndTest, CountsSentByPlayersArriveExactly) {
  const std::vector<std::string> agents = {"Browser/1.0 (X11; like, nothing)", "Other <&> agent"};
  const std::vector<std::string> modes = {"direct", "gpu"};
  // Each text carries something one of the formats on the way gives meaning to: a comma, a line
  // break, markup, a copy of the status line, multi-byte UTF-8. None may contain '|', because the
  // received lists are split at it below.
  const std::vector<std::string> texts = {"Render fallback", "Audio, left and right",
                                          "two\nlines",      "<script>&amp;",
                                          "#status=true",    "caf\xc3\xa9 \xe2\x82\xac"};
  // The fixed seed makes every run send the same sessions, so a failure can be repeated.
  std::mt19937 random(5);
  Tally items;
  Tally logs;
  for (int file = 0; file < 4; ++file) {
    RecordStream stream;
    int sessions = 3 + static_cast<int>(random() % 20);
    for (int s = 0; s < sessions; ++s) {
      // Two agents, two versions and two modes make eight possible keys, so sessions within a file
      // and across files share entries and their counts must be added up.
      EntryKey key{agents[random() % agents.size()], "32.0." + std::to_string(random() % 2),
                   modes[random() % modes.size()]};
      stream.Record(".analytics.useragent", std::get<0>(key))
          .Record(".analytics.player.version", std::get<1>(key))
          .Record(".analytics.wmode", std::get<2>(key));
      // A set, because a version counts once per session however often it is recorded, while API
      // and log records count each time.
      std::set<std::string> flags;
      for (int r = static_cast<int>(random() % 40); r > 0; --r) {
        switch (random() % 4) {
          case 0: {
            // Codes run from 1 to kApiCount and the table starts at 0, so code 17 is the name at
            // index 16.
            int code = 1 + static_cast<int>(random() % kApiCount);
            stream.Record(".analytics.api", std::string(ApiNameTable()[code - 1]));
            ++items[key][std::to_string(code)];
            break;
          }
          case 1: {
            int version = 1 + static_cast<int>(random() % 30);
            stream.Record(".analytics.glm.version", version);
            flags.insert("GLM" + std::to_string(version));
            break;
          }
          case 2: {
            int version = 2 + static_cast<int>(random() % 2);
            stream.Record(".analytics.cs.version", version);
            flags.insert("CS" + std::to_string(version));
            break;
          }
          default: {
            const std::string& text = texts[random() % texts.size()];
            stream.Record(".analytics.log", text);
            ++logs[key][text];
          }
        }
      }
      for (const std::string& flag : flags)
        ++items[key][flag];
      stream.Session();
    }
    PutIntermediate("session-file-" + std::to_string(file), stream.bytes());
  }

  FeedbackAnalytics analytics(Environment());
  analytics.ProcessIntermediateFolder();
  // The names are taken before sending, so the check at the end covers the files this pass wrote.
  std::vector<std::string> summaries = FolderNames();
  ASSERT_FALSE(summaries.empty());
  analytics.SendDailySummaryFiles();

  Tally got_items;
  Tally got_logs;
  for (const std::string& document : documents_) {
    XmlCheck xml = CheckXml(document);
    ASSERT_TRUE(xml.well_formed) << xml.error;
    EntryKey key{xml.texts["userAgent"], xml.texts["glintplayer.glintVersion"],
                 xml.texts["glintplayer.renderMode"]};
    EXPECT_EQ(xml.texts["glintplayer.OS"], "Windows 10");
    std::vector<std::string> events = Split(xml.texts["events"], ',');
    ASSERT_EQ(events.size(), 2u);
    // The number starts after a seven-character prefix. The first event's count applies to each
    // item of the list, the second's to each log text, and the same item may come in several
    // documents, hence the summing.
    std::int64_t event1 = std::stoll(events[0].substr(7));
    std::int64_t event2 = std::stoll(events[1].substr(7));
    for (const std::string& item : Split(xml.texts["glintplayer.list"], '|'))
      got_items[key][item] += event1;
    for (const std::string& text : Split(xml.texts["glintplayer.logs"], '|'))
      got_logs[key][text] += event2;
  }
  // Comparing whole maps also catches a key, item or text that is missing or was never sent.
  EXPECT_EQ(got_items, items);
  EXPECT_EQ(got_logs, logs);
  // The status must stand at the very start of the file; a search further in could be met by the
  // log text that imitates it.
  for (const std::string& name : summaries)
    EXPECT_EQ(ReadSummary(name).rfind("#status=true\r\n", 0), 0u) << name;
}

}  // namespace
