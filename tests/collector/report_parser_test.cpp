// What the collector takes as a report document and what it refuses: documents exactly as the
// feedback service builds them pass; anything a hostile sender could make of one is refused.
#include <gtest/gtest.h>

#include "tests/collector/collector_process.h"
#include "tools/collector/report_parser.h"

namespace glint::collector {
namespace {

using glint::testing::SampleReport;

// Swaps only the first occurrence. A missing `from` fails the test, because an unchanged document
// would no longer show what its case is meant to show. EXPECT is used since ASSERT cannot be used
// in a function that returns a value.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos)
    text.replace(at, from.size(), to);
  return text;
}

// Built on first use: the document's header is a constant of another file, which may not be
// initialised yet while this file's constants are.
const std::string& Good() {
  // The arguments are the items, event1, the log texts and event2. Items and logs are split at the
  // bars, which gives three items and two logs. The cases below edit literal pieces of this
  // document, such as "event1=2" or "17|", so a change here breaks them.
  static const std::string good = SampleReport("17|CS3|GLM10", 2, "first|second &<>\"'", 5);
  return good;
}

TEST(ReportParser, ReadsTheDocumentTheServiceBuilds) {
  Report report;
  ParseOutcome outcome = ParseReport(Good(), report);
  ASSERT_TRUE(outcome.ok) << outcome.reason;
  EXPECT_EQ(report.key, (ReportKey{"Windows 10", "x86_64", "32,0,0,100", "direct",
                                   "Mozilla/5.0 (Windows NT 10.0) Firefox/120.0"}));
  EXPECT_EQ(report.items, (std::vector<std::string>{"17", "CS3", "GLM10"}));
  EXPECT_EQ(report.event1, 2);
  // The second text holds every character that XML reserves, so this shows that the parser undoes
  // the escaping after it has split the texts.
  EXPECT_EQ(report.logs, (std::vector<std::string>{"first", "second &<>\"'"}));
  EXPECT_EQ(report.event2, 5);
}

TEST(ReportParser, EdgesThatAreStillReports) {
  struct Case {
    const char* name;
    std::string body;
    std::size_t items, logs;
  };
  // These sit just inside the limits tested from the other side below: API 137, GLM255 and a count
  // of 2147483647 pass, while 138, 256 and 2147483648 are refused. A count without items also
  // passes, as with event1=7 here, but items with a count of 0 do not.
  const Case cases[] = {
      {"no items, no logs", SampleReport("", 0, "", 0), 0, 0},
      {"logs only, event1 repeated", SampleReport("", 7, "x", 1), 0, 1},
      {"every kind of item", SampleReport("1|137|CS2|CS3|GLM1|GLM255", 1, "", 0), 6, 0},
      {"largest counts", SampleReport("5", 2147483647, "y", 2147483647), 1, 1},
      {"non-ASCII text", SampleReport("", 0, "\xC3\xA9t\xC3\xA9 \xF0\x9F\x8E\xAC", 3), 0, 1},
      {"blanks between elements", Replace(Good(), "<contextData>", "\n  <contextData>\n"), 3, 2},
  };
  for (const Case& c : cases) {
    Report report;
    ParseOutcome outcome = ParseReport(c.body, report);
    // A refused document stops the test here, since the sizes below mean nothing unless the parse
    // succeeded.
    ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.reason;
    EXPECT_EQ(report.items.size(), c.items) << c.name;
    EXPECT_EQ(report.logs.size(), c.logs) << c.name;
  }
}

// The events element moved in front of the context data: every element is there, well-formed.
std::string Reordered() {
  // The 9 is the length of "</events>", so the cut takes in the closing tag and the remaining text
  // stays well-formed.
  std::size_t start = Good().find("<events>"), end = Good().find("</events>") + 9;
  std::string events = Good().substr(start, end - start);
  std::string rest = Good().substr(0, start) + Good().substr(end);
  return Replace(rest, "<contextData>", events + "<contextData>");
}

TEST(ReportParser, RefusesWhatIsNotExactlyAReport) {
  const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
  // Cuts the XML declaration off by length, so `header` must match the document's opening exactly.
  // The DTD cases need this split because a DOCTYPE has to stand between the declaration and the
  // root element.
  const std::string rest = Good().substr(header.size());
  // 100000 elements opened and never closed: a parser that recursed once per level could run out
  // of stack before it found the error.
  std::string deep = header;
  for (int i = 0; i < 100000; ++i)
    deep += "<request>";
  // Most cases make one change to the good document, so that change is the reason for the refusal.
  // The byte 0xC3 starts a two-byte UTF-8 sequence, which 0x28 cannot continue. In the last two
  // cases the inserted text alone is as long as the limit, so the text around it pushes the total
  // over.
  const std::pair<const char*, std::string> cases[] = {
      {"empty body", ""},
      {"not XML", "ThresholdValue=5"},
      {"cut short", Good().substr(0, Good().size() - 10)},
      {"trailing element", Good() + "<request/>"},
      {"internal DTD", header + "<!DOCTYPE request [<!ENTITY a \"b\">]>" + rest},
      {"external entity", header +
                              "<!DOCTYPE request [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
                              Replace(rest, "<glintplayer.logs>", "<glintplayer.logs>&x;")},
      {"billion laughs",
       header + "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>" +
           Replace(rest, "<glintplayer.logs>", "<glintplayer.logs>&b;")},
      {"undeclared entity", Replace(Good(), "second", "&nope;")},
      {"processing instruction", Replace(Good(), "<contextData>", "<?run me?><contextData>")},
      {"attribute", Replace(Good(), "<events>", "<events id=\"1\">")},
      {"elements out of order", Reordered()},
      {"unknown element",
       Replace(Replace(Good(), "<linkType>", "<linkKind>"), "</linkType>", "</linkKind>")},
      {"missing element", Replace(Good(), "<linkType>o</linkType>", "")},
      {"nested deeper", Replace(Good(), "<events>", "<events><b>")},
      {"deep nesting", deep},
      {"text in a container", Replace(Good(), "<contextData>", "<contextData>x")},
      {"invalid UTF-8", Replace(Good(), "first", "fi\xC3\x28rst")},
      {"character reference to NUL", Replace(Good(), "first", "&#0;")},
      {"event1 too large", Replace(Good(), "event1=2", "event1=2147483648")},
      {"negative count", Replace(Good(), "event2=5", "event2=-5")},
      {"leading zero", Replace(Good(), "event1=2", "event1=02")},
      {"plus sign", Replace(Good(), "event1=2", "event1=+2")},
      {"events out of form", Replace(Good(), "event1=2,event2=5", "event2=5,event1=2")},
      {"items with count 0", Replace(Good(), "event1=2", "event1=0")},
      {"logs with count 0", Replace(Good(), "event2=5", "event2=0")},
      {"API 0", Replace(Good(), "17|", "0|")},
      {"API 138", Replace(Good(), "17|", "138|")},
      {"GLM 256", Replace(Good(), "GLM10", "GLM256")},
      {"CS4", Replace(Good(), "CS3", "CS4")},
      {"repeated item", Replace(Good(), "CS3", "17")},
      {"empty item", Replace(Good(), "17|", "|")},
      {"visitor not a UUID", Replace(Good(), "0f1e2d3c", "0F1E2D3C")},
      {"other suite", Replace(Good(), "aitesselglintwispprod", "other")},
      {"long user agent", Replace(Good(), "Firefox/120.0", std::string(kMaxKeyText, 'u'))},
      {"over the body cap", Replace(Good(), "first", std::string(kMaxReportBody, 'a'))},
  };
  for (const auto& [name, body] : cases) {
    Report report;
    ParseOutcome outcome = ParseReport(body, report);
    // EXPECT lets the loop go on, so one run names every case that was wrongly accepted. The
    // reason must be given, but its wording is not fixed here.
    EXPECT_FALSE(outcome.ok) << name;
    EXPECT_FALSE(outcome.reason.empty()) << name;
  }
}

}  // namespace
}  // namespace glint::collector
