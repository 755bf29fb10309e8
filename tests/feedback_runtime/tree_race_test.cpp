// The user swaps folders of the feedback tree for links while the service works in them: a
// host thread exchanges a folder with a link to a folder outside the machine (one atomic
// exchange, as a junction swap is on Windows) as fast as it can, for a bounded time, while the
// service's own operations run in a loop. Nothing outside the tree is created, changed or
// deleted, and nothing there is read into what the service uploads. The same holds for links and
// hard links planted under every name the service creates or reads.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>

#include "common/wide_text.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/receiver/intermediate_file.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/port_file.h"
#include "tests/feedback_analytics/streams/record_stream.h"
#include "tests/feedback_runtime/runtime_fixture.h"
#include "tests/support/folder_race.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRaceTime = 1500ms;

std::string Session(const std::string& agent = "Race browser") {
  analytics_streams::RecordStream stream;
  stream.Record(".analytics.useragent", agent).Record(".analytics.glm.version", 10).Session();
  return stream.bytes();
}

class TreeRaceTest : public FeedbackRuntimeTest {
 protected:
  void SetUp() override {
    FeedbackRuntimeTest::SetUp();
    LogOn(u"ana");
    ASSERT_TRUE(CreateFeedbackFolders());
    // Shaped like what the service works on, so that any slip would touch it.
    sentinel_ =
        std::make_unique<SentinelFolder>(machine_root(), FeedbackBait(Session(kSentinelMark)));
  }
  void TearDown() override {
    if (sentinel_)
      sentinel_->ExpectUnchanged();
    sentinel_.reset();
    FeedbackRuntimeTest::TearDown();
  }
  std::string Tree(const std::string& relative = "") {
    return PlayerFolder() + "\\FeedbackData" + (relative.empty() ? "" : "\\" + relative);
  }
  AnalyticsEnvironment Environment() {
    AnalyticsEnvironment environment;
    std::string intermediate = Tree("Intermediate");
    environment.list_intermediate_files = [intermediate] {
      return ListIntermediateFiles(intermediate);
    };
    environment.feedback_data_folder = Tree();
    environment.hold_folder = HoldFeedbackFolder;
    environment.list_daily_summary_files = [] { return ListDailySummaryFiles(); };
    environment.today = [] { return FormatNow("%Y-%m-%d"); };
    environment.os_name = "Windows 10";
    environment.os_type = "x86_64";
    environment.new_uuid = [] { return std::string("00000000-0000-0000-0000-000000000000"); };
    environment.send_report = [this](const std::string& document) {
      if (document.find(kSentinelMark) != std::string::npos)
        ADD_FAILURE() << "uploaded what lies outside the tree";
      ++uploads_;
      return 200;
    };
    environment.sleep = [](std::uint32_t) {};
    return environment;
  }
  // Puts a past day's intermediate file, an old summary and an empty past folder in place. The
  // test writes as the user would, and never through a link itself, so a folder swapped away
  // at this instant simply gets nothing.
  void Refill() {
    // Retention may have removed the day's folder while it was empty.
    (void)MakeFolderWithoutFollowing(Host(Tree("Intermediate\\01-03-2024")));
    (void)WriteWithoutFollowing(Host(Tree("Intermediate\\01-03-2024\\session")), Session());
    (void)WriteWithoutFollowing(Host(Tree("FeedbackData2020-01-01-1.txt")), "old");
    (void)MakeFolderWithoutFollowing(Host(Tree("Intermediate\\02-03-2024")));
  }
  // Runs `operation` in a loop while `relative` (below the player data folder; "" for that
  // folder itself, swapped below its parent) is swapped.
  void Race(const std::string& relative, const std::function<void()>& operation) {
    std::string folder = PlayerFolder() + (relative.empty() ? "" : "\\" + relative);
    (void)RaceWhileSwapped(Host(folder), sentinel_->path(), kRaceTime, operation);
  }

  std::unique_ptr<SentinelFolder> sentinel_;
  int uploads_ = 0;
  int received_ = 0;
};

TEST_F(TreeRaceTest, NothingOutsideTheTreeIsTouchedWhileFoldersAreSwapped) {
  fs::create_directories(Host(Tree("Intermediate\\01-03-2024")));
  FeedbackAnalytics analytics(Environment());
  auto process = [&] {
    Refill();
    analytics.ProcessIntermediateFolder();
  };
  auto send = [&] {
    Refill();
    analytics.ProcessIntermediateFolder();
    analytics.SendDailySummaryFiles();
  };
  auto retain = [&] {
    Refill();
    CleanUpFeedbackData();
  };
  auto receive = [&] {
    std::string folder = GetTodayIntermediateFolder();
    IntermediateFile file;
    if (file.Create(Utf8ToWide(folder + "\\" + std::to_string(++received_))))
      (void)file.Append(kSentinelMark, 3);
    (void)file.Close();
  };
  auto port = [&] { (void)WritePortFile(4242); };
  auto withdraw = [&] {
    (void)CreateFeedbackFolders();  // refused while a link stands on the way
    Refill();
    DeleteAllFeedbackData();
  };
  auto uninstall = [&] {
    (void)CreateFeedbackFolders();
    Refill();
    DeleteFeedbackDataOfEveryProfile();
  };
  struct Case {
    const char* what;
    std::string swapped;  // below the player data folder ("": that folder)
    std::function<void()> operation;
  } cases[] = {
      {"processing: a past day's folder", "FeedbackData\\Intermediate\\01-03-2024", process},
      {"processing: the intermediate folder", "FeedbackData\\Intermediate", process},
      {"writing and marking summaries", "FeedbackData", send},
      {"retention: the summary folder", "FeedbackData", retain},
      {"retention: an empty past folder", "FeedbackData\\Intermediate\\02-03-2024", retain},
      {"the receiver: today's folder", "FeedbackData\\Intermediate\\" + FormatNow("%d-%m-%Y"),
       receive},
      {"the receiver: the intermediate folder", "FeedbackData\\Intermediate", receive},
      {"the port file", "", port},
      {"withdrawal", "FeedbackData\\Intermediate", withdraw},
      {"uninstall", "FeedbackData", uninstall},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Race(c.swapped, c.operation);
    ReleaseTodayIntermediateFolder();
    sentinel_->ExpectUnchanged();
  }
  // The operations did work, not just fail.
  EXPECT_GT(uploads_, 0);
}

// A link on the way to today's folder gives the receiver no folder, and a file name without a
// folder is refused: never a file at the root of the drive.
TEST_F(TreeRaceTest, NoSafeFolderTodayMeansNoFileAndNoneAtTheDriveRoot) {
  fs::path intermediate = Host(Tree("Intermediate"));
  fs::rename(intermediate, intermediate.string() + ".real");
  fs::create_directory_symlink(sentinel_->path(), intermediate);
  EXPECT_EQ(GetTodayIntermediateFolder(), "");
  IntermediateFile file;
  SetLastError(kSentinel);
  EXPECT_FALSE(file.Create(u"\\0f0e0d0c-0000-4000-8000-000000000001"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(fs::exists(machine_root() / "drive_c" / "0f0e0d0c-0000-4000-8000-000000000001"));
  fs::remove(intermediate);
  fs::rename(intermediate.string() + ".real", intermediate);
}

// Links and hard links planted (not racing) under every name the service creates or reads:
// nothing is read through them, written through them or deleted behind them.
TEST_F(TreeRaceTest, PlantedLinksAndHardLinksAreNeverFollowed) {
  FeedbackAnalytics analytics(Environment());
  auto pass = [&] {
    Refill();
    analytics.ProcessIntermediateFolder();
    analytics.SendDailySummaryFiles();
  };
  auto port = [&] { (void)WritePortFile(4242); };
  const std::string today = FormatNow("%Y-%m-%d");
  struct Case {
    std::string name;    // below the player data folder
    std::string target;  // in the sentinel folder
    std::function<void()> operation;
  } cases[] = {
      {"FeedbackData\\Intermediate\\01-03-2024\\planted", "01-01-2024/intermediate", pass},
      {"FeedbackData\\FeedbackData2024-01-02-1.txt", "FeedbackData2024-01-01-1.txt", pass},
      {"FeedbackData\\Writing-FeedbackData" + today + "-1.txt", "victim.txt", pass},
      {"FeedbackData\\Marking-FeedbackData" + today + "-1.txt", "victim.txt", pass},
      {"FeedbackData\\Pass.journal.new", "victim.txt", pass},
      {"FeedbackData\\Pass.journal", "victim.txt", pass},
      {".feedback.cfg", ".feedback.cfg", port},
  };
  for (const Case& c : cases) {
    for (bool hard : {false, true}) {
      SCOPED_TRACE(c.name + (hard ? " as a hard link" : " as a link"));
      fs::path planted = Host(PlayerFolder() + "\\" + c.name);
      fs::create_directories(planted.parent_path());
      if (hard)
        fs::create_hard_link(sentinel_->path() / c.target, planted);
      else
        fs::create_symlink(sentinel_->path() / c.target, planted);
      c.operation();
      c.operation();
      sentinel_->ExpectUnchanged();
      std::error_code ignored;
      fs::remove(planted, ignored);
    }
  }
  EXPECT_GT(uploads_, 0);
}

}  // namespace
}  // namespace glint::testing
