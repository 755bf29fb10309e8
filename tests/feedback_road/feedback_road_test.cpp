// The whole road of usage data through the real programs: glint-player sessions reach the
// service's loopback receiver, the first cycle after midnight turns them into daily summaries,
// uploads their report hits to the collection host and marks them sent, and retention removes
// them a week later. Also what an unreachable collection host costs: three growing pauses, then
// the file waits, unsent, for the next cycle.
#include <gtest/gtest.h>

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <sstream>
#include <vector>

#include "feedback/analytics/api_name_table.h"
#include "platform/machine/clock.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kHourNs = 3600 * kSecondNs;

constexpr const char* kCanvas = "glint.display::Canvas";
constexpr const char* kPlaylist = "glint.media::Playlist";
constexpr const char* kLog = "Render fallback on the second screen";

// What the collection host's documents say, added up: item -> sum of event1 over the hits that
// list it, log text -> sum of event2 over the hits that carry it.
struct ReportTotals {
  std::map<std::string, long> items;
  std::map<std::string, long> logs;
  int documents = 0;
};

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    parts.push_back(part);
  return parts;
}

// Parses one request body; false (with a failure) when it is not the expected document.
bool AddDocument(std::string body, ReportTotals& totals) {
  rapidxml::xml_document<> document;
  try {
    document.parse<0>(body.data());
  } catch (const rapidxml::parse_error& error) {
    ADD_FAILURE() << "not well-formed: " << error.what() << "\n" << body;
    return false;
  }
  rapidxml::xml_node<>* request = document.first_node("request");
  rapidxml::xml_node<>* context = request ? request->first_node("contextData") : nullptr;
  rapidxml::xml_node<>* events = request ? request->first_node("events") : nullptr;
  if (context == nullptr || events == nullptr || !context->first_node("glintplayer.list") ||
      !context->first_node("glintplayer.logs")) {
    ADD_FAILURE() << "unexpected document: " << body;
    return false;
  }
  long event1 = -1, event2 = -1;
  if (std::sscanf(events->value(), "event1=%ld,event2=%ld", &event1, &event2) != 2) {
    ADD_FAILURE() << "unexpected events: " << events->value();
    return false;
  }
  for (const std::string& item : Split(context->first_node("glintplayer.list")->value(), '|'))
    totals.items[item] += event1;
  for (const std::string& log : Split(context->first_node("glintplayer.logs")->value(), '|'))
    totals.logs[log] += event2;
  ++totals.documents;
  return true;
}

std::string ApiCode(const char* name) {
  return std::to_string(ApiCodeMap().Find(name));
}

class FeedbackRoadTest : public FeedbackServiceTest {
 protected:
  static constexpr const char* kReportPath = "/b/ss//6";

  // The machine's clock at 20:00 local time on 2026-12-15, the threshold and collection hosts
  // answering, user ana logged on and the service installed by its own "-install".
  void Serve() {
    const std::int64_t bias = machine::TimeZoneBiasMinutes() * 60 * kSecondNs;
    evening_ns_ = 1797364800 * kSecondNs + bias;  // 2026-12-15T20:00:00 local
    ASSERT_TRUE(machine::SetClock(evening_ns_));
    ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
    collection_ = std::make_unique<TestHost>(TestHostOptions{{GLINT_FEEDBACK_COLLECTION_HOST}});
    collection_->AllowAnyRequests();
    ASSERT_TRUE(collection_->Start());
    LogOn(u"ana");
    ASSERT_EQ(Run("-install").exit_code, 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    ASSERT_TRUE(
        WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
  }

  // Two players of the same kind: 12 Canvas and 6 Playlist records, and the log text in each of
  // their five sessions.
  void PlaySessions() {
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--sessions", "3", "--records", "4", "--api", kCanvas, "--api",
                                   kPlaylist, "--log", kLog},
          std::vector<std::string>{"--sessions", "2", "--records", "3", "--api", kCanvas, "--log",
                                   kLog}}) {
      std::vector<std::string> args = {"--user", "ana"};
      args.insert(args.end(), arguments.begin(), arguments.end());
      ProgramOptions options;
      options.machine = machine_root();
      ProgramRun run = RunBuiltProgram(BuiltProgram("glint-player"), args, options);
      ASSERT_EQ(run.exit_code, 0) << run.output;
    }
  }

  // 01:00 the next morning: the sender's two-hour sleep is over and the day has changed.
  void PassMidnight() { ASSERT_TRUE(machine::SetClock(evening_ns_ + 5 * kHourNs)); }

  std::vector<std::filesystem::path> Summaries() {
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(FeedbackTree(), error)) {
      if (entry.path().filename().string().rfind("FeedbackData", 0) == 0)
        found.push_back(entry.path());
    }
    return found;
  }
  bool IsSent(const std::filesystem::path& summary) {
    return ReadHostFile(summary).rfind("#status=true\r\n", 0) == 0;
  }
  bool AllSent() {
    auto summaries = Summaries();
    return !summaries.empty() &&
           std::all_of(summaries.begin(), summaries.end(), [&](auto& s) { return IsSent(s); });
  }
  std::vector<RecordedRequest> Reports() {
    std::vector<RecordedRequest> reports;
    for (RecordedRequest& request : collection_->Requests()) {
      if (request.method == "POST")
        reports.push_back(std::move(request));
    }
    return reports;
  }

  std::int64_t evening_ns_ = 0;
  std::unique_ptr<TestHost> collection_;
};

TEST_F(FeedbackRoadTest, SessionsOfOneDayAreSummarizedUploadedMarkedAndRetiredAWeekLater) {
  Serve();
  PlaySessions();
  EXPECT_TRUE(Reports().empty());  // nothing is sent on the day it is collected
  PassMidnight();
  ASSERT_TRUE(WaitUntil([&] { return AllSent(); }, std::chrono::seconds(60)));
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
  Serve();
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
