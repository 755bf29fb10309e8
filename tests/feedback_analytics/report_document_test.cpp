// The report document: its exact form, and that it stays well-formed XML for any texts.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "feedback/analytics/report_document.h"
#include "tests/feedback_analytics/xml_check.h"

namespace {

constexpr char kVisitor[] = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Elements with nothing to say are still written, with both events at 0. The whole string is
// compared, so a changed order, tag or stray blank fails here.
TEST(ReportDocument, EmptyHitGivesTheFixedFrame) {
  EXPECT_EQ(BuildReportRequest(ReportHit{}, kVisitor),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><sc_Xml_Ver>1.0</sc_Xml_Ver>"
            "<reportSuiteID>aitesselglintwispprod</reportSuiteID>"
            "<visitorID>0f8fad5b-d9cb-469f-a165-70867728950e</visitorID><contextData>"
            "<glintplayer.OS></glintplayer.OS><glintplayer.OSType></glintplayer.OSType>"
            "<glintplayer.glintVersion></glintplayer.glintVersion>"
            "<glintplayer.renderMode></glintplayer.renderMode>"
            "<glintplayer.list></glintplayer.list><glintplayer.logs></glintplayer.logs>"
            "</contextData><events>event1=0,event2=0</events><userAgent></userAgent>"
            "<linkType>o</linkType><linkName>Prototype</linkName></request>");
}

TEST(ReportDocument, FieldsInOrderAndNegativeEvents) {
  // The braces fill ReportHit in member order: the first integer becomes event1 and the second
  // event2. One unbroken piece is searched for, so swapping two elements fails as surely as a
  // wrong value.
  ReportHit hit{"Windows 10", "x86_64", "32.0.0.1", "direct", "17|CS3", -5, "a|b", 2, "UA"};
  std::string document = BuildReportRequest(hit, kVisitor);
  EXPECT_NE(document.find("<glintplayer.OS>Windows 10</glintplayer.OS><glintplayer.OSType>x86_64<"
                          "/glintplayer.OSType><glintplayer.glintVersion>32.0.0.1</"
                          "glintplayer.glintVersion><glintplayer.renderMode>direct</"
                          "glintplayer.renderMode><glintplayer.list>17|CS3</glintplayer.list>"
                          "<glintplayer.logs>a|b</glintplayer.logs></contextData>"
                          "<events>event1=-5,event2=2</events><userAgent>UA</userAgent>"),
            std::string::npos)
      << document;
}

TEST(ReportDocument, EscapingOfTheFiveCharacters) {
  EXPECT_EQ(EscapeXml("<&\"'>"), "&lt;&amp;&quot;&apos;&gt;");
  // EscapeXml leaves control characters in place; dropping those that XML forbids is the work of
  // XmlText, which keeps tab, CR and LF.
  EXPECT_EQ(EscapeXml("plain \x01 text"), "plain \x01 text");
  EXPECT_EQ(XmlText("a\x01\x1f\tb\r\n"), "a\tb\r\n");
  // The stray 0xFF becomes one U+FFFD and the valid two-byte letter stays. The encoded surrogate
  // and the noncharacter U+FFFE, which XML does not allow either, give the remaining four.
  EXPECT_EQ(XmlText("\xff\xc3\xa9\xed\xa0\x80\xef\xbf\xbe"),
            "\xef\xbf\xbd\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // Every text is escaped, not only the logs.
  ReportHit hit;
  hit.user_agent = "</userAgent><injected/>";
  hit.os_name = "<x>";
  hit.logs = "<&\"'>";
  XmlCheck check = CheckXml(BuildReportRequest(hit, kVisitor));
  ASSERT_TRUE(check.well_formed) << check.error;
  EXPECT_EQ(check.texts["userAgent"], hit.user_agent);
  EXPECT_EQ(check.texts["glintplayer.OS"], hit.os_name);
  EXPECT_EQ(check.texts["glintplayer.logs"], hit.logs);
  // Unescaped, the user agent would close its own element and open one named injected, which the
  // parser would then list.
  EXPECT_EQ(check.texts.count("injected"), 0u);
}

TEST(ReportDocument, AnyBytesGiveAWellFormedDocument) {
  // The fixed seed repeats the same texts on every run, so the round number in a failure is enough
  // to find the input again.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    auto bytes = [&] {
      // Lengths run from 0 to 23, so empty texts turn up as well.
      std::string text(random() % 24, '\0');
      for (char& c : text)
        c = static_cast<char>(random() % 256);
      return text;
    };
    ReportHit hit{bytes(), bytes(), bytes(), bytes(), bytes(), 1, bytes(), 2, bytes()};
    std::string document = BuildReportRequest(hit, kVisitor);
    XmlCheck check = CheckXml(document);
    ASSERT_TRUE(check.well_formed) << check.error << " in round " << round;
    // The visitor element must still read back exactly, whatever markup characters the random
    // texts around it contain.
    EXPECT_EQ(check.texts["visitorID"], kVisitor);
  }
}

TEST(ReportDocument, TwoDocumentsOfOneHitDifferOnlyInTheVisitor) {
  ReportHit hit{"W", "x86", "1", "gpu", "1|2", 3, "t", 1, "UA"};
  std::string first = BuildReportRequest(hit, "11111111-1111-1111-1111-111111111111");
  std::string second = BuildReportRequest(hit, "22222222-2222-2222-2222-222222222222");
  // Equal lengths are required first because the loop below indexes both strings by the size of
  // the first.
  ASSERT_EQ(first.size(), second.size());
  std::size_t differing = 0;
  for (std::size_t i = 0; i < first.size(); ++i)
    differing += first[i] != second[i];
  // An id has 36 characters, of which the 4 hyphens agree, leaving 32 digits that differ. A time
  // stamp or counter added to the document could upset this number.
  EXPECT_EQ(differing, 36u - 4u);
}

}  // namespace
