// The feedback tree on the emulated clock: today's dated folder, the listing of past days' files,
// the two retention rules at their boundaries, wiping the tree, and that no deletion or listing
// ever reaches through a link to files outside the tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "common/wide_text.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/port_file.h"
#include "platform/machine/clock.h"
#include "tests/feedback_runtime/runtime_fixture.h"
#include "tests/support/file_times.h"

namespace glint::testing {
namespace {

// The number of 100-nanosecond FILETIME ticks from 1601-01-01 to 1970-01-01, where Unix time
// begins.
constexpr std::uint64_t kUnixEpochTicks = 116444736000000000ull;
// 2024-03-01 00:00:00 UTC.
constexpr std::uint64_t kMarchFirst = kUnixEpochTicks + 1709251200ull * kTicksPerSecond;

// Tests start at 10:00 UTC on 1 March 2024 with ana logged on and her feedback folders made. They
// then move the clock with SetNow and plant files with a chosen creation time.
class StorageTest : public FeedbackRuntimeTest {
 protected:
  // The clock is set before the log-on and CreateFeedbackFolders, so both already happen on the
  // emulated date.
  void SetUp() override {
    FeedbackRuntimeTest::SetUp();
    // A clock that all but stands still, so that boundaries can be hit exactly.
    ASSERT_TRUE(machine::SetClockScale(1e-9));
    SetNow(kMarchFirst + 10 * 3600 * kTicksPerSecond);
    LogOn(u"ana");
    ASSERT_TRUE(CreateFeedbackFolders());
  }
  // Turns FILETIME ticks into nanoseconds since 1970: 10:00 on 1 March is 1709287200 seconds,
  // passed on as 1709287200000000000.
  void SetNow(std::uint64_t ticks) {
    ASSERT_TRUE(machine::SetClock(static_cast<std::int64_t>(ticks - kUnixEpochTicks) * 100));
  }
  std::string Tree(const std::string& relative = "") {
    return PlayerFolder() + "\\FeedbackData" + (relative.empty() ? "" : "\\" + relative);
  }
  // Parent folders are made first, so a test can plant straight into a dated folder that does not
  // exist yet.
  void Plant(const std::string& path, std::uint64_t created, const std::string& content = "x") {
    std::filesystem::create_directories(Host(path).parent_path());
    ASSERT_TRUE(PlantFile(Utf8ToWide(path), content, created, created));
  }
  // Follows links, so a link whose target is gone counts as missing; use is_symlink to ask about a
  // link itself.
  bool Exists(const std::string& path) { return std::filesystem::exists(Host(path)); }
};

// Local time is UTC minus the bias: 10:00 plus 840 minutes is exactly 00:00 on 2 March. FormatNow
// must pick up a changed bias at once, hence 1 March again with bias 0.
TEST_F(StorageTest, TodaysIntermediateFolderIsNamedByTheLocalDate) {
  SetProfile("time", "bias_minutes", "-840");  // UTC+14: already 2 March locally
  EXPECT_EQ(GetTodayIntermediateFolder(), Tree("Intermediate\\02-03-2024"));
  EXPECT_TRUE(std::filesystem::is_directory(Host(Tree("Intermediate\\02-03-2024"))));
  EXPECT_EQ(FormatNow("%Y-%m-%d"), "2024-03-02");
  SetProfile("time", "bias_minutes", "0");
  EXPECT_EQ(FormatNow("%d-%m-%Y %H:%M"), "01-03-2024 10:00");
}

// All three files have the same creation time, so only the name of the dated folder can decide
// what is listed. At midnight on 2 March the folder 01-03-2024 becomes a past day and the count
// goes from two to three.
TEST_F(StorageTest, OnlyPastDaysFilesAreListed) {
  Plant(Tree("Intermediate\\29-02-2024\\a1"), kMarchFirst);
  Plant(Tree("Intermediate\\28-02-2024\\b1"), kMarchFirst);
  Plant(Tree("Intermediate\\01-03-2024\\today"), kMarchFirst);
  auto files = ListIntermediateFiles(Tree("Intermediate"));
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{Tree("Intermediate\\28-02-2024\\b1"),
                                             Tree("Intermediate\\29-02-2024\\a1")}));
  // After midnight the day's file is listed too.
  SetNow(kMarchFirst + kTicksPerDay);
  EXPECT_EQ(ListIntermediateFiles(Tree("Intermediate")).size(), 3u);
}

// The file is created at 13:00 on 1 March, but its age counts from 00:00 that day. At exactly
// 00:00 on 8 March it is seven days old and stays; one second later it goes, well before 13:00.
TEST_F(StorageTest, SummaryFileLivesSevenDaysFromTheMidnightOfItsCreationDay) {
  Plant(Tree("FeedbackData2024-03-01-1.txt"), kMarchFirst + 13 * 3600 * kTicksPerSecond);
  SetNow(kMarchFirst + 7 * kTicksPerDay);
  CleanUpFeedbackData();
  EXPECT_TRUE(Exists(Tree("FeedbackData2024-03-01-1.txt")));
  SetNow(kMarchFirst + 7 * kTicksPerDay + kTicksPerSecond);
  CleanUpFeedbackData();
  EXPECT_FALSE(Exists(Tree("FeedbackData2024-03-01-1.txt")));
  EXPECT_TRUE(Exists(Tree("Intermediate")));  // subfolders are not touched by this rule
}

// The file is dated 5 March while the clock says 1 March, so its age is negative; taken as an
// unsigned number it would be huge and the file would be deleted. It ages normally later and goes
// one second past midnight on 12 March.
TEST_F(StorageTest, ASummaryCreatedAfterNowIsNotOld) {
  // The clock was set back after the summary was written: it is not seven days old, it is new.
  Plant(Tree("FeedbackData2024-03-05-1.txt"), kMarchFirst + 4 * kTicksPerDay);
  CleanUpFeedbackData();
  EXPECT_TRUE(Exists(Tree("FeedbackData2024-03-05-1.txt")));
  SetNow(kMarchFirst + 11 * kTicksPerDay + kTicksPerSecond);
  CleanUpFeedbackData();
  EXPECT_FALSE(Exists(Tree("FeedbackData2024-03-05-1.txt")));
}

// Two conditions must both hold for removal: the folder is empty and its day is over. Today's
// empty folder stays because files may still arrive, and 28-02-2024 stays because it holds a file.
TEST_F(StorageTest, EmptyDatedFoldersGoOnceTheirDayHasPassed) {
  std::filesystem::create_directories(Host(Tree("Intermediate\\01-03-2024")));
  std::filesystem::create_directories(Host(Tree("Intermediate\\29-02-2024")));
  Plant(Tree("Intermediate\\28-02-2024\\left"), kMarchFirst);
  CleanUpFeedbackData();
  EXPECT_TRUE(Exists(Tree("Intermediate\\01-03-2024")));
  EXPECT_FALSE(Exists(Tree("Intermediate\\29-02-2024")));
  EXPECT_TRUE(Exists(Tree("Intermediate\\28-02-2024\\left")));
}

// Unlike the retention rules, this also takes today's files. The port file lies beside
// FeedbackData, not in it, so it has to be removed separately, and the player folder around both
// stays.
TEST_F(StorageTest, DeleteAllRemovesTheTreeAndThePortFile) {
  Plant(Tree("FeedbackData2024-03-01-1.txt"), kMarchFirst);
  Plant(Tree("Intermediate\\01-03-2024\\open"), kMarchFirst + 10 * 3600 * kTicksPerSecond);
  ASSERT_TRUE(WritePortFile(5000));
  DeleteAllFeedbackData();
  EXPECT_FALSE(Exists(Tree()));
  EXPECT_FALSE(Exists(PlayerFolder() + "\\.feedback.cfg"));
  EXPECT_TRUE(Exists(PlayerFolder()));
}

// The prefix is compared with regard to letter case, and neither a date nor an extension is
// required. The result holds bare names, not paths, and is sorted here so that the test does not
// depend on listing order.
TEST_F(StorageTest, DailySummaryFilesAreTheNamesThatBeginWithFeedbackData) {
  Plant(Tree("FeedbackData2024-03-01-1.txt"), kMarchFirst);
  Plant(Tree("FeedbackDataAnything"), kMarchFirst);
  Plant(Tree("FeedbackDat"), kMarchFirst);
  Plant(Tree("feedbackdata2024-03-01-2.txt"), kMarchFirst);
  auto names = ListDailySummaryFiles();
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"FeedbackData2024-03-01-1.txt", "FeedbackDataAnything"}));
}

// The links carry names of past days and of an old summary, and the clock moves to 31 March, so by
// name and date they are all due for processing or removal.
TEST_F(StorageTest, NoLinkInTheTreeLetsADeletionOrListingReachOutside) {
  auto precious = PlantPrecious();
  std::filesystem::create_directory_symlink(precious, Host(Tree("linked-folder")));
  std::filesystem::create_directory_symlink(precious, Host(Tree("Intermediate\\01-01-2020")));
  std::filesystem::create_directory_symlink(precious, Host(Tree("Intermediate\\02-01-2020")));
  std::filesystem::create_symlink(precious / "FeedbackData2024-01-01-1.txt",
                                  Host(Tree("FeedbackData2020-01-01-1.txt")));
  SetNow(kMarchFirst + 30 * kTicksPerDay);
  for (const auto& file : ListIntermediateFiles(Tree("Intermediate")))
    EXPECT_EQ(file.find("old-intermediate"), std::string::npos) << file;
  CleanUpFeedbackData();
  ExpectPreciousIntact(precious);
  DeleteAllFeedbackData();
  ExpectPreciousIntact(precious);
  EXPECT_FALSE(Exists(Tree()));
  // "FeedbackData" itself a link: clean-up leaves it alone, deletion removes only the link.
  std::filesystem::create_directory_symlink(precious, Host(Tree()));
  CleanUpFeedbackData();
  EXPECT_TRUE(ListIntermediateFiles(Tree("Intermediate")).empty());
  // The link target holds FeedbackData2024-01-01-1.txt, so a listing that followed the link would
  // not be empty.
  EXPECT_TRUE(ListDailySummaryFiles().empty());
  DeleteAllFeedbackData();
  EXPECT_FALSE(std::filesystem::is_symlink(Host(Tree())));
  ExpectPreciousIntact(precious);
}

TEST_F(StorageTest, EveryProfilesDataGoesAndNothingElse) {
  LogOn(u"bo");
  Plant(Tree("FeedbackData2024-03-01-1.txt"), kMarchFirst);
  Plant("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\FeedbackData\\x", kMarchFirst);
  Plant("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\.feedback.cfg", kMarchFirst);
  Plant("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\settings.sol", kMarchFirst);
  auto precious = PlantPrecious();
  std::filesystem::create_directories(Host("C:\\Users\\eve\\AppData"));
  std::filesystem::create_directory_symlink(precious.parent_path(),
                                            Host("C:\\Users\\eve\\AppData") / "Roaming");
  DeleteFeedbackDataOfEveryProfile();
  EXPECT_FALSE(Exists(Tree()));
  EXPECT_FALSE(Exists("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\FeedbackData"));
  EXPECT_FALSE(Exists("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\.feedback.cfg"));
  EXPECT_TRUE(Exists("C:\\Users\\bo\\AppData\\Local\\Quillmark\\Glint Player\\settings.sol"));
  ExpectPreciousIntact(precious);
}

// 2000 is a leap year because 400 divides it, and 1900 is not because only 100 does. Slashes are
// accepted, but the answer is written with hyphens; text that is no date gives an empty string.
TEST(DateTextTest, PreviousDayAcrossMonthYearAndLeapDays) {
  struct Case {
    const char* date;
    const char* previous;
  } cases[] = {
      {"2024-03-01", "2024-02-29"}, {"2023-03-01", "2023-02-28"}, {"2024-01-01", "2023-12-31"},
      {"2000-03-01", "2000-02-29"}, {"1900-03-01", "1900-02-28"}, {"2024-05-01", "2024-04-30"},
      {"2024-07-15", "2024-07-14"}, {"2024/08/01", "2024-07-31"}, {"garbage", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(PreviousDay(c.date), c.previous) << c.date;
}

}  // namespace
}  // namespace glint::testing
