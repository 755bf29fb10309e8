// The processing pass on an emulated machine: intermediate files in, daily summary files out,
// and what happens to files that are open, too large, or were being decoded when the service
// stopped.
#include <gtest/gtest.h>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/summary_text.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/feedback_analytics/analytics_machine.h"
#include "tests/feedback_analytics/streams/record_stream.h"

namespace {

using analytics_streams::RecordStream;

std::string Session(const std::string& agent, int glm = 10) {
  RecordStream stream;
  stream.Record(".analytics.useragent", agent)
      .Record(".analytics.glm.version", glm)
      .Record(".analytics.log", std::string("Render fallback"))
      .Session();
  return stream.bytes();
}

class ProcessingTest : public AnalyticsMachineTest {
 protected:
  ParsedSummary Parsed(const std::string& name) {
    TraceBuffer trace(TraceSink{});
    return ParseDailySummary(ReadSummary(name), trace);
  }
};

TEST_F(ProcessingTest, EntriesBecomeNumberedFilesAndLaterPassesTakeTheNextNumbers) {
  std::string first = PutIntermediate("a1", Session("Browser A"));
  std::string second = PutIntermediate("b2", Session("Browser B") + Session("Browser A", 9));
  FeedbackAnalytics analytics(Environment());
  analytics.ProcessIntermediateFolder();

  EXPECT_EQ(FolderNames(), (std::vector<std::string>{"FeedbackData2024-05-06-1.txt",
                                                     "FeedbackData2024-05-06-2.txt"}));
  EXPECT_FALSE(Exists(first));
  EXPECT_FALSE(Exists(second));
  ParsedSummary a = Parsed("FeedbackData2024-05-06-1.txt");
  ASSERT_EQ(a.state, SummaryState::kUnsent);
  EXPECT_EQ(a.key.user_agent, "Browser A");
  EXPECT_EQ(a.key.os_name, "Windows 10");
  EXPECT_EQ(a.entry.counts[GlmVersionSlot(10)], 1);
  EXPECT_EQ(a.entry.counts[GlmVersionSlot(9)], 1);
  EXPECT_EQ(a.entry.logs.at("Render fallback"), 2);
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-2.txt").key.user_agent, "Browser B");
  std::string text = ReadSummary("FeedbackData2024-05-06-1.txt");
  EXPECT_EQ(text.find("GLMVersions=GLM9|1,GLM10|1\r\n") != std::string::npos, true) << text;

  // The same date again: the unsent files stay as they are.
  PutIntermediate("c3", Session("Browser A"));
  analytics.ProcessIntermediateFolder();
  EXPECT_EQ(FolderNames().size(), 3u);
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-1.txt").entry.logs.at("Render fallback"), 2);
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-3.txt").entry.logs.at("Render fallback"), 1);
  EXPECT_EQ(analytics.sequence_number(), 4);

  // Nothing listed: nothing written.
  analytics.ProcessIntermediateFolder();
  EXPECT_EQ(FolderNames().size(), 3u);
}

TEST_F(ProcessingTest, OpenLargeEmptyAndInterruptedFiles) {
  std::string open = PutIntermediate("open", Session("Open"));
  HANDLE held = CreateFileW(ApiText(Utf8ToWide(open)), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);

  // One byte over the limit, and exactly at it (a record, then a filler string).
  std::string records = Session("At limit");
  std::string at_limit = records + '\x06';
  at_limit.append(4, '\0');  // room for a 4-byte U29 string header
  std::size_t filler = kMaxIntermediateFileSize - at_limit.size();
  std::uint32_t header = (static_cast<std::uint32_t>(filler) << 1) | 1;
  at_limit[records.size() + 1] = static_cast<char>(0x80 | (header >> 22));
  at_limit[records.size() + 2] = static_cast<char>(0x80 | ((header >> 15) & 0x7F));
  at_limit[records.size() + 3] = static_cast<char>(0x80 | ((header >> 8) & 0x7F));
  at_limit[records.size() + 4] = static_cast<char>(header & 0xFF);
  at_limit.append(filler, 'f');
  ASSERT_EQ(at_limit.size(), kMaxIntermediateFileSize);
  std::string limit = PutIntermediate("limit", at_limit);
  std::string over =
      PutIntermediate("over", Session("Over") + std::string(kMaxIntermediateFileSize, '\x01'));
  std::string empty = PutIntermediate("empty", "");
  // Left by a pass that stopped while decoding it: decoded once more, so that a crash or a kill
  // at that instant loses nothing.
  std::string interrupted = PutIntermediate("crashed.decoding", Session("Crashed"));
  // Left by two passes in a row that stopped while decoding it: it may be what stops them.
  std::string twice = PutIntermediate("poison.decoding-again", Session("Poison"));

  FeedbackAnalytics analytics(Environment());
  analytics.ProcessIntermediateFolder();

  EXPECT_TRUE(Exists(open));
  for (const std::string& gone : {limit, over, empty, interrupted, twice})
    EXPECT_FALSE(Exists(gone)) << gone;
  EXPECT_FALSE(Exists(kDayFolder + "\\crashed"));
  ASSERT_EQ(FolderNames(), (std::vector<std::string>{"FeedbackData2024-05-06-1.txt",
                                                     "FeedbackData2024-05-06-2.txt"}));
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-1.txt").key.user_agent, "At limit");
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-2.txt").key.user_agent, "Crashed");

  // Once its connection has closed, the file is processed like any other.
  CloseHandle(held);
  analytics.ProcessIntermediateFolder();
  EXPECT_FALSE(Exists(open));
  EXPECT_EQ(Parsed("FeedbackData2024-05-06-3.txt").key.user_agent, "Open");
}

TEST_F(ProcessingTest, SummariesThatCannotBeWrittenLeaveNothingAndKeepTheInputs) {
  struct Case {
    const char* call;
    const char* what;
  } cases[] = {{"CreateFileW", "the second summary cannot be created"},
               {"SetFileInformationByHandle", "the second summary cannot take its name"}};
  for (const Case& c : cases) {
    std::string a = PutIntermediate("a", Session("A"));
    std::string b = PutIntermediate("b", Session("B"));
    glint::machine::FaultEntry fault;
    fault.name = c.call;
    fault.error = ERROR_DISK_FULL;
    fault.after = 1;
    fault.match = "Writing-";
    ASSERT_TRUE(glint::machine::AddFault(fault));
    FeedbackAnalytics analytics(Environment());
    analytics.ProcessIntermediateFolder();
    EXPECT_TRUE(FolderNames().empty()) << c.what;
    EXPECT_TRUE(Exists(a) && Exists(b)) << c.what;

    ASSERT_TRUE(glint::machine::ClearFaults());
    analytics.ProcessIntermediateFolder();
    EXPECT_EQ(FolderNames().size(), 2u) << c.what;
    EXPECT_FALSE(Exists(a) || Exists(b)) << c.what;
    for (const std::string& name : FolderNames())
      ASSERT_TRUE(DeleteFileW(ApiText(Utf8ToWide(kFolder + "\\" + name))));
  }
}

TEST_F(ProcessingTest, LeftoversOfAnUnfinishedPassAreRemoved) {
  PutSummary("Writing-FeedbackData2024-05-06-1.txt", "half");
  PutSummary("Marking-FeedbackData2024-05-05-1.txt", "half");
  PutSummary("Notes.txt", "the user's own");
  FeedbackAnalytics analytics(Environment());
  analytics.ProcessIntermediateFolder();
  EXPECT_EQ(FolderNames(), std::vector<std::string>{"Notes.txt"});
}

}  // namespace
