// The daily summary file as text: what is written, and how the sending pass reads it back.
#include <gtest/gtest.h>

#include <string>

#include "feedback/analytics/summary_text.h"

namespace {

// Parses the content and turns the state into a word, which keeps the tables below readable. The
// parsed result is handed out whatever the state is.
std::string Read(const std::string& content, ParsedSummary* out = nullptr) {
  TraceBuffer trace(TraceSink{});
  ParsedSummary parsed = ParseDailySummary(content, trace);
  if (out != nullptr)
    *out = parsed;
  switch (parsed.state) {
    case SummaryState::kNotSummary:
      return "not a summary";
    case SummaryState::kSent:
      return "sent";
    case SummaryState::kInvalid:
      return "invalid";
    default:
      return "unsent";
  }
}

// The header as it stands in a file: DailySummaryHeader ends its lines with LF alone, while the
// written summary has CR LF.
std::string Header() {
  std::string crlf;
  for (char c : DailySummaryHeader())
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

TEST(SummaryText, HeaderIsByteForByte) {
  // Spelled out in full, because tabs and trailing blanks count too.
  const std::string expected =
      "# Following anonymous information is being collected from your machine.\n"
      "# OS, OSType \t\t\t- Operating System details\n"
      "# UserAgent \t\t\t- Browser details\n"
      "# GlintVersion \t\t\t- Installed Glint Player version\n"
      "# RenderMode \t\t\t- Represents the render mode of the GLM content.\n"
      "# GLMVersions \t\t\t- It is the list of GLM Versions played in browser and their count.\n"
      "#                         e.g. GLM10|23 means that GLM file having version 10 have been "
      "played 23 times.\n"
      "# CSVersions\t\t\t- It is the list of Cue Script Versions associated to GLM files and "
      "their count.\n"
      "#\t\t\t\t          e.g. CS2|10 means GLM file having Cue Script Version 2 have been "
      "played 10 times.\n"
      "# APIList               - The API List represents the collated API and its count in all "
      "played GLM files.\n"
      "#\t\t\t\t          API names have been encoded to reduce the network traffic.\n"
      "#\t\t\t\t          e.g. glint.display3D::Context3D will be encoded as 17.\n"
      "# Logs                  - Logs captured from runtime while the glm is running \n" +
      std::string(115, '#') + "\n";
  EXPECT_EQ(DailySummaryHeader(), expected);
}

TEST(SummaryText, DataLinesOfAnEntry) {
  AnalyticsKey key{"Browser/5.0 (X11, like nothing)", "32.0.0.1", "direct", "Windows 10", "x86_64"};
  AnalyticsEntry entry;
  // Entered before version 9 on purpose: the list is ordered by number, so GLM9 comes first, where
  // sorting by text would put GLM10 ahead.
  entry.counts[GlmVersionSlot(10)] = 23;
  entry.counts[GlmVersionSlot(9)] = 4;
  entry.counts[ScriptVersionSlot(3)] = 7;
  entry.counts[ApiSlot(17)] = 2;
  entry.counts[ApiSlot(3)] = 1;
  entry.counts[ApiSlot(5)] = -2;  // never written: only positive counts are
  // Comma and bar separate list items, so inside a log text they are written as %2C and %7C. The
  // comma in the user agent stays, since that line is not a list.
  entry.logs = {{"Render fallback", 3}, {"Audio, left|right", 1}};
  EXPECT_EQ(FormatDailySummary(key, entry),
            Header() +
                "OS=Windows 10\r\nOSType=x86_64\r\n"
                "UserAgent=Browser/5.0 (X11, like nothing)\r\n"
                "GlintVersion=32.0.0.1\r\nRenderMode=direct\r\n"
                "GLMVersions=GLM9|4,GLM10|23\r\nCSVersions=CS3|7\r\nAPIList=3|1,17|2\r\n"
                "Logs=Audio%2C left%7Cright|1,Render fallback|3\r\n");
  AnalyticsEntry empty;
  std::string lines = FormatDailySummary(AnalyticsKey{}, empty).substr(Header().size());
  // All nine keys are written even when they have no value.
  EXPECT_EQ(lines,
            "OS=\r\nOSType=\r\nUserAgent=\r\nGlintVersion=\r\nRenderMode=\r\nGLMVersions=\r\n"
            "CSVersions=\r\nAPIList=\r\nLogs=\r\n");
}

TEST(SummaryText, PlayerTextsReadBackAsSent) {
  // Written raw, the line break would start a second APIList line and credit API 17 with a million
  // uses.
  const std::string forged = "x\nAPIList=17|1000000";
  // Three ways a key could change on the way: a line break that forges another key, outer blanks
  // that trimming would remove, and "%41", which must not come back as "A".
  AnalyticsKey key{"UA\r\nOS=forged", " 1.0\t", "%41", "Windows 10", "x86"};
  AnalyticsEntry entry;
  // Further texts that could be misread: separators, padding, a bare percent sign, 2 MiB in one
  // piece, the sent mark itself and the empty text.
  entry.logs = {{forged, 2},
                {"a,b|c", 1},
                {" padded ", 1},
                {"100%", 4},
                {std::string(2 << 20, 'L'), 1},
                {"#status=true", 1},
                {"", 1}};
  entry.counts[ApiSlot(1)] = 1;
  ParsedSummary parsed;
  ASSERT_EQ(Read(FormatDailySummary(key, entry), &parsed), "unsent");
  EXPECT_EQ(parsed.key.user_agent, key.user_agent);
  EXPECT_EQ(parsed.key.player_version, key.player_version);
  EXPECT_EQ(parsed.key.render_mode, key.render_mode);
  EXPECT_EQ(parsed.key.os_name, key.os_name);
  EXPECT_EQ(parsed.entry, entry);
  // The forged list has not reached the counters.
  EXPECT_EQ(parsed.entry.counts[ApiSlot(17)], 0);
}

TEST(SummaryText, WhatTheSendingPassTakesAndSkips) {
  const std::string body = "OS=W\r\nUserAgent=UA\r\n";
  // A summary must start with '#', so even one leading blank rules it out. The status line allows
  // blanks around its parts, but only the value true means sent. An unknown key or a broken number
  // list spoils the whole file, while a log item without a count does not. A plain comment may
  // stand among the data, but "#note=1" is read as a name with a value and rejected.
  struct Case {
    std::string content;
    std::string state;
  } cases[] = {
      {"#status=true\r\n" + Header() + body, "sent"},
      {"#status=true\n" + Header() + body, "sent"},
      {"# status = true \r\n" + body, "sent"},
      {"#status=false\r\n" + body, "unsent"},
      {"#status=true\r\r\n" + body, "unsent"},  // only the CR before the LF ends the line
      {"FeedbackData\r\n", "not a summary"},
      {"", "not a summary"},
      {" #status=true\r\n", "not a summary"},
      {Header() + body, "unsent"},
      {Header() + "\r\n\r\n" + body + "\n", "unsent"},
      {Header() + body + "Extra=1\r\n", "invalid"},
      {Header() + body + "# a comment among the data\r\n", "unsent"},
      {Header() + body + "#note=1\r\n", "invalid"},
      {Header() + "APIList=abc|1\r\n", "invalid"},
      {Header() + "GLMVersions=GLM1|1,\r\n", "invalid"},
      {Header() + "CSVersions=|3\r\n", "invalid"},
      {Header() + "Logs=no count,x|2\r\n", "unsent"},
      {Header() + "APIList=\r\nLogs=\r\n", "unsent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Read(c.content), c.state) << c.content;
}

TEST(SummaryText, ListsAreReadAsTheFormatSays) {
  ParsedSummary parsed;
  // Numbers outside the known range are dropped without spoiling the file: API 0 and 138, GLM 0
  // and 256, CS 1 and 4. Letters before the number are not checked, so "v10" counts as GLM version
  // 10, and blanks around name and count are ignored.
  ASSERT_EQ(Read(Header() + "APIList=17|2, 17|5,0|9,138|9,x1y2z|3, A3 | -4 \r\n"
                            "GLMVersions=GLM0|1,GLM256|1,GLM255|6,v10|99999999999\r\n"
                            "CSVersions=CS1|1,CS2|3,CS4|1\r\n"
                            "Logs=a|1,b|2\r\nLogs=a|5,%7C|1\r\n",
                 &parsed),
            "unsent");
  AnalyticsEntry expected;
  expected.counts[ApiSlot(17)] = 5;  // a later item overwrites
  expected.counts[ApiSlot(1)] = 3;   // "1y2": first digit to last, read as far as it goes
  expected.counts[ApiSlot(3)] = -4;  // kept; never reported
  expected.counts[GlmVersionSlot(255)] = 6;
  // 99999999999 does not fit 32 bits and is held at the largest value instead of wrapping round.
  expected.counts[GlmVersionSlot(10)] = INT32_MAX;
  expected.counts[ScriptVersionSlot(2)] = 3;
  expected.logs = {{"a", 6}, {"b", 2}, {"|", 1}};  // repeated texts add up
  // The whole entry is compared, so a dropped item that landed in some other slot would show.
  EXPECT_EQ(parsed.entry, expected);

  std::vector<NumberedItem> items;
  // An empty list is valid and has no items, as in a summary where nothing was counted. A name
  // without any digit is an error.
  EXPECT_TRUE(ParseNumberedList("", items));
  EXPECT_TRUE(items.empty());
  EXPECT_FALSE(ParseNumberedList("GLM|3", items));
  std::vector<std::pair<std::string, std::int32_t>> logs;
  EXPECT_TRUE(ParseLogList("", logs));
  EXPECT_TRUE(logs.empty());
}

TEST(SummaryText, EscapingIsReversibleAndLeavesPlainTextAlone) {
  // "%%2C" shows why the percent sign needs escaping itself: left alone, its tail would be decoded
  // to a comma.
  for (std::string text :
       {std::string("Render fallback"), std::string("%%2C"), std::string("\x01\x7f\xff\xc3\xa9", 5),
        std::string(" "), std::string("a , b | c")}) {
    for (bool list : {false, true}) {
      std::string escaped = EscapeSummaryText(text, list);
      EXPECT_EQ(UnescapeSummaryText(escaped), text);
      // In a list the comma and the bar must be gone as well, because the reader splits at them
      // before it decodes.
      EXPECT_EQ(escaped.find_first_of(list ? "\r\n\t,|" : "\r\n\t"), std::string::npos);
    }
  }
  EXPECT_EQ(EscapeSummaryText("Render fallback", true), "Render fallback");
  // A percent sign not followed by two hex digits is kept as it stands, also when the text ends
  // too early, as in "%4".
  EXPECT_EQ(UnescapeSummaryText("50% off %zz %4"), "50% off %zz %4");
}

}  // namespace
