// The whole road of usage data through the real programs: glint-player sessions reach the
// service's loopback receiver, the first cycle after midnight turns them into daily summaries,
// uploads their report hits to the collection host and marks them sent, and retention removes
// them a week later. Also what an unreachable collection host costs: three growing pauses, then
// the file waits, unsent, for the next cycle.
#include <gtest/gtest.h>

#include <vector>

#include "platform/machine/clock.h"
#include "tests/feedback_service/feedback_service_fixture.h"
#include "tests/feedback_service/report_totals.h"

namespace glint::testing {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kHourNs = 3600 * kSecondNs;

constexpr const char* kCanvas = "glint.display::Canvas";
constexpr const char* kPlaylist = "glint.media::Playlist";
constexpr const char* kLog = "Render fallback on the second screen";

class FeedbackRoadTest : public FeedbackServiceTest {
 protected:
  static constexpr const char* kReportPath = "/b/ss//6";

  // Two players of the same kind: 12 Canvas and 6 Playlist records, and the log text in each of
  // their five sessions.
  void PlaySessions() {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--sessions", "3", "--records", "4", "--api", kCanvas, "--api",
                                   kPlaylist, "--log", kLog},
          std::vector<std::string>{"--sessions", "2", "--records", "3", "--api", kCanvas, "--log",
                                   kLog}}) {
      ProgramRun run = Play(arguments);
      ASSERT_EQ(run.exit_code, 0) << run.output;
    }
  }

  // 01:00 the next morning: the sender's two-hour sleep is over and the day has changed.
  void PassMidnight() { ASSERT_TRUE(machine::SetClock(evening_ns_ + 5 * kHourNs)); }
};

TEST_F(FeedbackRoadTest, SessionsOfOneDayAreSummarizedUploadedMarkedAndRetiredAWeekLater) {
  ServeWithCollection();
  PlaySessions();
  EXPECT_TRUE(Reports().empty());  // nothing is sent on the day it is collected
  ASSERT_TRUE(PassMidnightUntil([&] { return AllSent(); }));
  // The day's intermediate files are gone once their summaries are written.
  std::error_code error;
  EXPECT_TRUE(std::filesystem::is_empty(FeedbackTree() / "Intermediate" / "15-12-2026", error) ||
              error);
  // Named after the day they were written.
  for (const auto& summary : Summaries())
    EXPECT_EQ(summary.filename().string().rfind("FeedbackData2026-12-16-", 0), 0u) << summary;

  ReportTotals totals;
  for (const RecordedRequest& report : Reports()) {
    EXPECT_EQ(report.path, kReportPath);
    (void)AddDocument(report.body, totals);
  }
  EXPECT_GE(totals.documents, 1);
  EXPECT_EQ(totals.items[ApiCode(kCanvas)], 12);
  EXPECT_EQ(totals.items[ApiCode(kPlaylist)], 6);
  EXPECT_EQ(totals.logs[kLog], 5);

  // A week and a day later the next cycle's retention has removed them. (The sender may be just
  // about to sleep, from the new time on: a fast clock keeps that sleep short.)
  ASSERT_TRUE(machine::SetClockScale(3600));
  ASSERT_TRUE(machine::SetClock(evening_ns_ + 8 * 24 * kHourNs));
  EXPECT_TRUE(WaitUntil([&] { return Summaries().empty(); }, std::chrono::seconds(60)));
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

TEST_F(FeedbackRoadTest, AnUnreachableCollectionHostCostsThreeGrowingPausesThenTheNextCycleSends) {
  ServeWithCollection();
  // The first four uploads find the connection closed without an answer.
  collection_->AddRule("/b/*", "close", "nth=1-4");
  PlaySessions();
  // Slow enough that the test sees each try arrive within a few emulated seconds.
  ASSERT_TRUE(machine::SetClockScale(200));
  PassMidnight();
  std::vector<std::int64_t> seen;  // emulated time at which each try was seen
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::size_t count = Reports().size();
        while (seen.size() < count)
          seen.push_back(machine::EmulatedNowNs());
        return count >= 4;
      },
      std::chrono::seconds(90)));
  ASSERT_EQ(seen.size(), 4u);
  const std::int64_t pauses[] = {300, 600, 1200};
  for (int i = 0; i < 3; ++i) {
    std::int64_t gap = (seen[i + 1] - seen[i]) / kSecondNs;
    EXPECT_GE(gap, pauses[i] - 40) << "pause " << i + 1;
    EXPECT_LE(gap, pauses[i] + 150) << "pause " << i + 1;
  }
  for (const auto& summary : Summaries())
    EXPECT_FALSE(IsSent(summary)) << summary;
  ASSERT_FALSE(Summaries().empty());

  // The upload stopped: the next try is the next cycle's, two hours on, and it is accepted.
  ASSERT_TRUE(machine::SetClockScale(3600));
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (seen.size() < 5 && Reports().size() >= 5)
          seen.push_back(machine::EmulatedNowNs());
        return seen.size() >= 5;
      },
      std::chrono::seconds(60)));
  EXPECT_GE(seen[4] - seen[3], 7000 * kSecondNs);
  ASSERT_TRUE(WaitUntil([&] { return AllSent(); }, std::chrono::seconds(60)));
  ReportTotals totals;
  std::vector<RecordedRequest> reports = Reports();
  for (std::size_t i = 4; i < reports.size(); ++i)
    (void)AddDocument(reports[i].body, totals);
  EXPECT_EQ(totals.items[ApiCode(kCanvas)], 12);
  EXPECT_EQ(totals.logs[kLog], 5);
}

}  // namespace
}  // namespace glint::testing
