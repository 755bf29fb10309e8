// The sending pass on an emulated machine: which summaries are read, uploaded and marked, and
// how a failed upload or a failed marking is carried to the next pass.
#include <gtest/gtest.h>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/summary_text.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/feedback_analytics/analytics_machine.h"

namespace {

// A summary whose entry gives `hits` report hits (one API per distinct count).
std::string Summary(const std::string& agent, int hits) {
  AnalyticsKey key{agent, "1.0", "direct", "Windows 10", "x86_64"};
  AnalyticsEntry entry;
  // API i gets count i, so no two counts are equal and each needs a hit of its own. With 0 hits
  // the entry stays empty.
  for (int i = 1; i <= hits; ++i)
    entry.counts[ApiSlot(i)] = i;
  return FormatDailySummary(key, entry);
}

// The line that marking puts in front of a summary; everything after it must stay byte for byte as
// it was.
constexpr char kSent[] = "#status=true\r\n";

class SendingTest : public AnalyticsMachineTest {};

TEST_F(SendingTest, UnsentSummariesAreSentAndMarkedOthersAreLeftAlone) {
  const std::string unsent = Summary("Browser A", 3);
  PutSummary("FeedbackData2024-05-04-1.txt", kSent + Summary("Old", 2));
  PutSummary("FeedbackData2024-05-05-1.txt", unsent);
  // Without a leading '#' the content is not taken for a summary. The next file does start with
  // one but holds an unknown key, which makes it invalid. Neither may be sent, marked or removed.
  PutSummary("FeedbackData2024-05-05-2.txt", "OS=not a summary\r\n");
  PutSummary("FeedbackData2024-05-05-3.txt", "#\r\nUnknown=1\r\n");
  PutSummary("Other.txt", Summary("Not listed", 1));
  // Retention counts from the creation time: marking must keep it, however old it is.
  HANDLE file =
      CreateFileW(ApiText(Utf8ToWide(kFolder + "\\FeedbackData2024-05-05-1.txt")), GENERIC_WRITE, 0,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // FILETIME holds the low half first, so these two values read back as the single number
  // 0x01D9A00012345678.
  const FILETIME old_time{0x12345678, 0x01D9A000};
  ASSERT_TRUE(SetFileTime(file, &old_time, nullptr, nullptr));
  // The handle was opened without sharing, so it has to be closed before the pass can open the
  // file.
  CloseHandle(file);
  std::uint64_t created = CreationTime("FeedbackData2024-05-05-1.txt");
  ASSERT_EQ(created, 0x01D9A00012345678ull);

  FeedbackAnalytics analytics(Environment());
  analytics.SendDailySummaryFiles();
  // Three hits, one document each, all from the one unsent file.
  ASSERT_EQ(documents_.size(), 3u);
  for (const std::string& document : documents_)
    EXPECT_NE(document.find("<userAgent>Browser A</userAgent>"), std::string::npos);
  EXPECT_NE(documents_[0].find("<visitorID>00000000-0000-4000-8000-000000000001</visitorID>"),
            std::string::npos);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), kSent + unsent);
  EXPECT_EQ(CreationTime("FeedbackData2024-05-05-1.txt"), created);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-2.txt"), "OS=not a summary\r\n");
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-3.txt"), "#\r\nUnknown=1\r\n");
  // The same five files as before: the pass deletes nothing and leaves no temporary copy.
  EXPECT_EQ(FolderNames().size(), 5u);

  documents_.clear();
  analytics.SendDailySummaryFiles();
  EXPECT_TRUE(documents_.empty());
}

TEST_F(SendingTest, AFailedUploadEndsThePassAndTheFileIsTriedAgain) {
  PutSummary("FeedbackData2024-05-05-1.txt", Summary("A", 4));
  PutSummary("FeedbackData2024-05-05-2.txt", Summary("B", 1));
  // The first upload is answered with 200 and the second with 302, so the pass stops in the middle
  // of the first file.
  statuses_ = {200, 302};
  FeedbackAnalytics analytics(Environment());
  analytics.SendDailySummaryFiles();
  EXPECT_EQ(documents_.size(), 2u);  // 1 of 4 accepted, then a status that stops
  // A partly accepted file is not marked, and the second file is not even started.
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), Summary("A", 4));
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-2.txt"), Summary("B", 1));

  statuses_ = {200};
  documents_.clear();
  analytics.SendDailySummaryFiles();
  // Progress inside a file is not kept: all 4 hits of A go out again, including the one accepted
  // before, followed by the 1 of B.
  EXPECT_EQ(documents_.size(), 5u);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-2.txt"), kSent + Summary("B", 1));
}

// No upload is needed to finish such a file. It is marked all the same, so later passes skip it,
// and the pass goes on to the next one.
TEST_F(SendingTest, ASummaryWithNothingToReportCountsAsSent) {
  PutSummary("FeedbackData2024-05-05-1.txt", Summary("Empty", 0));
  PutSummary("FeedbackData2024-05-05-2.txt", Summary("Next", 1));
  FeedbackAnalytics analytics(Environment());
  analytics.SendDailySummaryFiles();
  EXPECT_EQ(documents_.size(), 1u);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), kSent + Summary("Empty", 0));
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-2.txt"), kSent + Summary("Next", 1));
}

TEST_F(SendingTest, AnAcceptedFileThatCouldNotBeMarkedIsOnlyMarkedLater) {
  PutSummary("FeedbackData2024-05-05-1.txt", Summary("A", 2));
  glint::machine::FaultEntry fault;
  fault.name = "SetFileInformationByHandle";
  fault.error = ERROR_ACCESS_DENIED;
  // Limits the failure to the step in which the marked copy, written under this prefix, takes the
  // final name. The uploads before it succeed.
  fault.match = "Marking-";
  ASSERT_TRUE(glint::machine::AddFault(fault));
  FeedbackAnalytics analytics(Environment());
  analytics.SendDailySummaryFiles();
  EXPECT_EQ(documents_.size(), 2u);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), Summary("A", 2));
  EXPECT_EQ(FolderNames().size(), 1u);  // no half-made marked copy stays behind

  // On disk the file still reads as unsent, so the acceptance has to be remembered by the same
  // analytics object, which is why it is used for both passes. The document count stays at 2.
  analytics.SendDailySummaryFiles();
  EXPECT_EQ(documents_.size(), 2u);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), kSent + Summary("A", 2));
}

TEST_F(SendingTest, AnOversizedSummaryIsSentOnceAndMarked) {
  AnalyticsKey key{"Big", "1.0", "direct", "Windows 10", "x86_64"};
  AnalyticsEntry entry;
  // A single text of 6 << 20 = 6291456 bytes. Hits are cut between texts, not inside one, so it
  // has to fit into one document whole.
  entry.logs[std::string(6 << 20, 'L')] = 1;
  const std::string big = FormatDailySummary(key, entry);
  PutSummary("FeedbackData2024-05-05-1.txt", big);
  FeedbackAnalytics analytics(Environment());
  analytics.SendDailySummaryFiles();
  // The second pass must find the file marked, otherwise the large document would be sent again.
  analytics.SendDailySummaryFiles();
  ASSERT_EQ(documents_.size(), 1u);
  EXPECT_NE(documents_[0].find(std::string(6 << 20, 'L')), std::string::npos);
  EXPECT_EQ(ReadSummary("FeedbackData2024-05-05-1.txt"), kSent + big);
}

}  // namespace
