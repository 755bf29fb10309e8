// The user swaps folders of the feedback tree for links while the service works in them: a
// host thread exchanges a folder with a link to a folder outside the machine (one atomic
// exchange, as a junction swap is on Windows) as fast as it can, for a bounded time, while the
// service's own operations run in a loop. Nothing outside the tree is created, changed or
// deleted, and nothing there is read into what the service uploads. The same holds for links and
// hard links planted under every name the service creates or reads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "common/wide_text.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/receiver/intermediate_file.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/port_file.h"
#include "tests/feedback_analytics/streams/record_stream.h"
#include "tests/feedback_runtime/runtime_fixture.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kRaceTime = 1500ms;
constexpr char kSentinelMark[] = "SENTINEL-CONTENT";

// Every file below `folder` with its bytes (folders as empty names ending in "/").
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    std::string relative = fs::relative(entry.path(), folder).string();
    if (entry.is_directory()) {
      files[relative + "/"] = "";
      continue;
    }
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    files[relative] = bytes.str();
  }
  return files;
}

// Exchanges `folder` with a link to `target` again and again until destroyed, then leaves the
// folder where it was.
class FolderSwapper {
 public:
  FolderSwapper(fs::path folder, const fs::path& target)
      : folder_(std::move(folder)), link_(folder_.string() + ".swap") {
    fs::create_directory_symlink(target, link_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0)
          swapped_ = !swapped_;
        std::this_thread::yield();
      }
    });
  }
  ~FolderSwapper() {
    stop_.store(true);
    thread_.join();
    if (swapped_)
      ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    // Withdrawal may have removed the link as a link and created the folder anew, so the spare
    // name can hold a real folder by now; removing it never follows a link.
    std::error_code ignored;
    fs::remove_all(link_, ignored);
  }

 private:
  fs::path folder_;
  fs::path link_;
  std::atomic<bool> stop_{false};
  bool swapped_ = false;
  std::thread thread_;
};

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
    sentinel_ = machine_root().parent_path() / (machine_root().filename().string() + "-sentinel");
    fs::remove_all(sentinel_);
    // Shaped like what the service works on, so that any slip would touch it.
    WriteHostFile(sentinel_ / "victim.txt", kSentinelMark);
    WriteHostFile(sentinel_ / "FeedbackData2024-01-01-1.txt",
                  std::string("#\nUserAgent=") + kSentinelMark + "\nGLMVersions=GLM10|7\n");
    WriteHostFile(sentinel_ / "01-01-2024" / "intermediate", Session(kSentinelMark));
    WriteHostFile(sentinel_ / ".feedback.cfg", kSentinelMark);
    before_ = Snapshot(sentinel_);
  }
  void TearDown() override {
    EXPECT_EQ(Snapshot(sentinel_), before_);
    fs::remove_all(sentinel_);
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
    WriteUnfollowed(Host(Tree("Intermediate\\01-03-2024\\session")), Session());
    WriteUnfollowed(Host(Tree("FeedbackData2020-01-01-1.txt")), "old");
    int parent = OpenUnfollowed(Host(Tree("Intermediate")), O_PATH | O_DIRECTORY);
    if (parent >= 0) {
      (void)::mkdirat(parent, "02-03-2024", 0755);
      ::close(parent);
    }
  }
  static int OpenUnfollowed(const fs::path& path, std::uint64_t flags) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.mode = (flags & O_CREAT) ? 0644 : 0;
    how.resolve = RESOLVE_NO_SYMLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof(how)));
  }
  static void WriteUnfollowed(const fs::path& path, const std::string& bytes) {
    int fd = OpenUnfollowed(path, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0)
      return;
    (void)!::write(fd, bytes.data(), bytes.size());
    ::close(fd);
  }
  // Runs `operation` in a loop while `relative` (below the player data folder) is swapped.
  void Race(const std::string& relative, const std::function<void()>& operation) {
    fs::path folder = Host(PlayerFolder() + "\\" + relative);
    fs::create_directories(folder);
    FolderSwapper swapper(folder, sentinel_);
    auto end = std::chrono::steady_clock::now() + kRaceTime;
    while (std::chrono::steady_clock::now() < end)
      operation();
  }

  fs::path sentinel_;
  std::map<std::string, std::string> before_;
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
    std::string swapped;  // below the player data folder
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
    if (c.swapped.empty()) {
      // The player data folder itself: swapped below its parent.
      fs::path folder = Host(PlayerFolder());
      FolderSwapper swapper(folder, sentinel_);
      auto end = std::chrono::steady_clock::now() + kRaceTime;
      while (std::chrono::steady_clock::now() < end)
        c.operation();
    } else {
      Race(c.swapped, c.operation);
    }
    ReleaseTodayIntermediateFolder();
    EXPECT_EQ(Snapshot(sentinel_), before_);
  }
  // The operations did work, not just fail.
  EXPECT_GT(uploads_, 0);
}

// A link on the way to today's folder gives the receiver no folder, and a file name without a
// folder is refused: never a file at the root of the drive.
TEST_F(TreeRaceTest, NoSafeFolderTodayMeansNoFileAndNoneAtTheDriveRoot) {
  fs::path intermediate = Host(Tree("Intermediate"));
  fs::rename(intermediate, intermediate.string() + ".real");
  fs::create_directory_symlink(sentinel_, intermediate);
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
        fs::create_hard_link(sentinel_ / c.target, planted);
      else
        fs::create_symlink(sentinel_ / c.target, planted);
      c.operation();
      c.operation();
      EXPECT_EQ(Snapshot(sentinel_), before_);
      std::error_code ignored;
      fs::remove(planted, ignored);
    }
  }
  EXPECT_GT(uploads_, 0);
}

}  // namespace
}  // namespace glint::testing
