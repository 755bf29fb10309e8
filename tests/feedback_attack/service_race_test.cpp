// The user swaps a folder of the feedback tree for a link to a folder outside the machine, as
// fast as a host thread can, while the real service works in the tree: its receiver takes real
// players' sessions, its passes process, write, mark and upload summaries and apply retention, it
// deletes everything when consent is withdrawn, and "-uninstall" deletes the tree. Nothing in
// the outside folder is created, changed or deleted, and nothing from it reaches an upload.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <vector>

#include "platform/machine/clock.h"
#include "tests/feedback_analytics/streams/record_stream.h"
#include "tests/feedback_attack/attack_fixture.h"
#include "tests/support/folder_race.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRaceTime = 1500ms;
// Each case runs at least this often, so that the five cases that refill the tree refill it more
// than ten times on a slow (sanitizer) build too.
constexpr int kLeastRuns = 3;
constexpr std::int64_t kDayNs = 86400LL * 1000000000;
// Two emulated hours (a sender cycle) in a fifth of a second: passes run back to back.
constexpr double kCyclingScale = 36000;

std::string BaitSession() {
  analytics_streams::RecordStream stream;
  stream.Record(".analytics.useragent", kSentinelMark)
      .Record(".analytics.glm.version", 10)
      .Session();
  return stream.bytes();
}

class FeedbackServiceRaceTest : public FeedbackAttackTest {
 protected:
  void SetUp() override {
    FeedbackAttackTest::SetUp();
    sentinel_ = std::make_unique<SentinelFolder>(machine_root(), FeedbackBait(BaitSession()));
  }
  void TearDown() override {
    if (sentinel_)
      sentinel_->ExpectUnchanged();
    sentinel_.reset();
    FeedbackAttackTest::TearDown();
  }
  fs::path Tree(const std::string& relative) {
    return relative.empty() ? FeedbackTree() : FeedbackTree() / relative;
  }
  // What ana's players and ana herself leave for a pass: a session in a past day's folder, an
  // old summary, an empty past folder. Written as the user would, never through a link.
  void Refill() {
    (void)MakeFolderWithoutFollowing(Tree("Intermediate/01-03-2024"));
    (void)WriteWithoutFollowing(Tree("Intermediate/01-03-2024/s" + std::to_string(++refills_)),
                                session_);
    (void)WriteWithoutFollowing(Tree("FeedbackData2020-01-01-1.txt"), "old");
    (void)MakeFolderWithoutFollowing(Tree("Intermediate/02-03-2024"));
  }
  // Returns once the sender has started its next cycle (its re-check asks the threshold host).
  void AwaitNextCycle() {
    std::size_t asked = host_->Requests().size();
    (void)WaitUntil([&] { return host_->Requests().size() > asked; }, 5s);
  }
  void SetConsent(bool given) {
    WritePolicy(std::regex_replace(Policy(), std::regex("AnalyticsUserChoice=[01]"),
                                   given ? "AnalyticsUserChoice=1" : "AnalyticsUserChoice=0"));
  }
  // Started again after a run that ended; a start may end by itself while a link stands on the
  // way of the folders it makes.
  void StartAgain() {
    if (State() != SERVICE_STOPPED)
      return;
    (void)Run("");
    (void)WaitUntil([&] { return State() == SERVICE_RUNNING || State() == SERVICE_STOPPED; }, 10s);
  }
  std::vector<std::string> DriveRoot() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(machine_root() / "drive_c"))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  void ExpectNoUploadFromOutside() {
    for (const RecordedRequest& report : Reports())
      EXPECT_EQ(report.body.find(kSentinelMark), std::string::npos) << "uploaded from outside";
  }

  std::unique_ptr<SentinelFolder> sentinel_;
  std::string session_;
  int refills_ = 0;
};

TEST_F(FeedbackServiceRaceTest, NothingOutsideTheTreeIsTouchedWhileTheServiceWorks) {
  ServeWithCollection();
  session_ = RealSession();
  ASSERT_FALSE(session_.empty());
  auto send = [&] { (void)Play({"--connections", "4", "--sessions", "2"}); };
  // Each connection on a day of its own: the receiver takes a new today's folder every time,
  // and the sender wakes to process the day before.
  auto send_next_day = [&] {
    ASSERT_TRUE(machine::AdvanceClock(kDayNs));
    send();
  };
  auto cycle = [&] {
    Refill();
    AwaitNextCycle();
  };
  auto withdraw = [&] {
    Refill();
    SetConsent(false);  // the next re-check deletes the tree and stops the service
    (void)WaitForState(SERVICE_STOPPED, std::chrono::seconds(10));
    SetConsent(true);
    StartAgain();
  };
  auto uninstall = [&] {
    (void)Run("-install");
    (void)WaitUntil([&] { return State() == SERVICE_RUNNING || State() == SERVICE_STOPPED; }, 10s);
    Refill();
    (void)Run("-uninstall");
  };
  struct Case {
    const char* what;
    std::string swapped;  // below ana's FeedbackData folder; "<today>" for today's folder
    double scale;
    std::function<void()> operation;
  } cases[] = {
      // A new day: the receiver takes today's folder at the race's first connection.
      {"the receiver: today's folder", "Intermediate/<today>", 100, send},
      {"the receiver and processing: the intermediate folder", "Intermediate", 100, send_next_day},
      {"processing: a past day's folder", "Intermediate/01-03-2024", kCyclingScale, cycle},
      {"writing, marking and retention: the summary folder", "", kCyclingScale, cycle},
      {"retention: an empty past folder", "Intermediate/02-03-2024", kCyclingScale, cycle},
      {"withdrawal", "Intermediate", kCyclingScale, withdraw},
      {"uninstall", "", kCyclingScale, uninstall},
  };
  const std::vector<std::string> drive_root = DriveRoot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(machine::AdvanceClock(kDayNs));
    ASSERT_TRUE(machine::SetClockScale(c.scale));
    std::string swapped = std::regex_replace(c.swapped, std::regex("<today>"), TodayFolderName());
    (void)RaceWhileSwapped(Tree(swapped), sentinel_->path(), kRaceTime, c.operation, kLeastRuns);
    sentinel_->ExpectUnchanged();
    ExpectNoUploadFromOutside();
    // A receiver that found no safe folder for today wrote nothing at the root of the drive.
    EXPECT_EQ(DriveRoot(), drive_root);
  }
  // The service did its work meanwhile, not only refuse it.
  EXPECT_GT(Reports().size(), 0u);
  EXPECT_GT(refills_, 10);
}

}  // namespace
}  // namespace glint::testing
