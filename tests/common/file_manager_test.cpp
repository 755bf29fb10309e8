// Every operation of the file manager on the emulated machine: deletion of trees and by age at
// the exact boundaries, sizes, folder creation, listing order, the per-process caches of the
// well-known folders, and that no operation follows a link.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/file_manager.h"
#include "common/policy_file.h"
#include "common/wide_text.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/file_times.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

class FileManagerTest : public MachineTest {
 protected:
  // The order matters: the base class sets up the machine first, then whatever earlier tests in
  // this process cached is dropped, and the clock is slowed before now_ is read. With now_ read
  // first, the clock could move on before it slowed, and the ages planted from now_ would no
  // longer be exact.
  void SetUp() override {
    MachineTest::SetUp();
    SASM::ResetFileManagerCachesForTesting();
    ResetPolicyFilePathForTesting();
    ASSERT_TRUE(machine::SetClockScale(1e-9));  // all but still, so boundaries hold exactly
    now_ = NowTicks();
  }
  // The content defaults to a single byte, which the size check in the link test relies on. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void Plant(const std::string& path, std::uint64_t last_write, const std::string& content = "x") {
    std::filesystem::create_directories(Host(path).parent_path());
    ASSERT_TRUE(PlantFile(Utf8ToWide(path), content, last_write, last_write));
  }
  std::filesystem::path Host(const std::string& path) const { return HostPath(Utf8ToWide(path)); }
  bool Exists(const std::string& path) const { return std::filesystem::exists(Host(path)); }
  // A null vector gives an empty list, so a failed listing shows up as a mismatch rather than a
  // crash.
  std::vector<std::string> Names(SASM::StringVector* vector) {
    std::vector<std::string> names;
    for (std::uint32_t i = 0; vector && i < vector->count(); ++i)
      names.push_back(vector->At(i).str());
    return names;
  }

  SASM::WindowsFileManager files_;
  std::uint64_t now_ = 0;
};

TEST_F(FileManagerTest, DeleteFilesByAgeHonoursBothBoundsStrictly) {
  const std::uint64_t week = 7 * kTicksPerDay;
  Plant("C:\\Data\\exactly-a-week", now_ - week);
  Plant("C:\\Data\\a-week-and-a-second", now_ - week - kTicksPerSecond);
  Plant("C:\\Data\\sub\\old", now_ - 30 * kTicksPerDay);
  Plant("C:\\Data\\fresh", now_ - kTicksPerSecond);
  // The lower bound is in seconds, 7 * 86400 = 604800, while the planted times are in ticks. The
  // upper bound is the largest 64-bit value, so it excludes nothing here. A file aged exactly
  // 604800 seconds stays; one a second older goes.
  ASSERT_TRUE(files_.DeleteFilesByAge("C:\\Data", 7 * 86400, ~0ull));
  EXPECT_TRUE(Exists("C:\\Data\\exactly-a-week"));
  EXPECT_FALSE(Exists("C:\\Data\\a-week-and-a-second"));
  EXPECT_FALSE(Exists("C:\\Data\\sub"));  // emptied and removed
  EXPECT_TRUE(Exists("C:\\Data\\fresh"));
}

TEST_F(FileManagerTest, DeleteEverythingPastKeepsThePresentAndRemovesEmptiedFolders) {
  // One tick is the smallest age above the bound of 0. The file planted at now_ has age 0 and
  // stays, which holds only because the clock hardly moves during the test.
  Plant("C:\\Data\\past", now_ - 1);
  Plant("C:\\Data\\deep\\er\\past", now_ - kTicksPerDay);
  Plant("C:\\Keep\\now", now_);
  // A time ahead of the clock must count as not old: a plain unsigned subtraction would wrap round
  // to a huge age and delete the file.
  Plant("C:\\Keep\\just-ahead", now_ + kTicksPerSecond / 2);
  ASSERT_TRUE(files_.DeleteFilesByAge("C:\\Data", 0, ~0ull));
  // The folder passed in goes too once it is empty, whereas C:\Keep still holds files and stays.
  EXPECT_FALSE(Exists("C:\\Data"));
  ASSERT_TRUE(files_.DeleteFilesByAge("C:\\Keep", 0, ~0ull));
  EXPECT_TRUE(Exists("C:\\Keep\\now"));
  EXPECT_TRUE(Exists("C:\\Keep\\just-ahead"));
  // A missing folder is a failure here, unlike in DeleteTree, which reports success for one.
  EXPECT_FALSE(files_.DeleteFilesByAge("C:\\Missing", 0, ~0ull));
}

TEST_F(FileManagerTest, DeletionsRemoveLinksAsLinks) {
  WriteHostFile(machine_root() / "outside" / "precious.txt", "keep me");
  Plant("C:\\Tree\\old", now_ - kTicksPerDay);
  std::filesystem::create_directory_symlink(machine_root() / "outside", Host("C:\\Tree\\link"));
  // No file is 1000 days old, so "old" stays, yet the link goes: links are removed whatever their
  // age. That is why the link has to be made again below.
  ASSERT_TRUE(files_.DeleteFilesByAge("C:\\Tree", 1000 * 86400, ~0ull));  // nothing that old
  EXPECT_FALSE(std::filesystem::is_symlink(Host("C:\\Tree\\link")));
  EXPECT_TRUE(Exists("C:\\Tree\\old"));
  std::filesystem::create_directory_symlink(machine_root() / "outside", Host("C:\\Tree\\link"));
  // The 1 is the default byte of "old"; following the link would add the 7 bytes of "keep me".
  EXPECT_EQ(files_.GetSize("C:\\Tree"), 1u);  // the link's target is not counted
  ASSERT_TRUE(files_.DeleteTree("C:\\Tree"));
  std::filesystem::create_directory_symlink(machine_root() / "outside", Host("C:\\Root-link"));
  // Here the starting folder is itself a link: the link is removed and its target is not walked,
  // although the bounds of this call would take in any file with a past write time.
  ASSERT_TRUE(files_.DeleteFilesByAge("C:\\Root-link", 0, ~0ull));
  EXPECT_FALSE(std::filesystem::is_symlink(Host("C:\\Root-link")));
  // Checked last, so it covers all three deletions above.
  EXPECT_EQ(ReadHostFile(machine_root() / "outside" / "precious.txt"), "keep me");
}

TEST_F(FileManagerTest, DeleteTreeAndSize) {
  Plant("C:\\Tree\\a", now_, "12345");
  Plant("C:\\Tree\\b\\c", now_, "123");
  EXPECT_EQ(files_.GetSize("C:\\Tree"), 8u);
  EXPECT_EQ(files_.GetSize("C:\\Tree\\a"), 5u);
  EXPECT_EQ(files_.GetSize("C:\\Missing"), 0u);
  EXPECT_TRUE(files_.DeleteTree("C:\\Tree"));
  EXPECT_FALSE(Exists("C:\\Tree"));
  // Deleting what is already gone succeeds, so a caller can repeat the call without checking
  // first.
  EXPECT_TRUE(files_.DeleteTree("C:\\Tree"));
  EXPECT_TRUE(files_.DeleteTree("C:\\No\\Such\\Thing"));
}

TEST_F(FileManagerTest, CreateFolderMakesEveryMissingParent) {
  // A known value goes in first, so that the ERROR_ALREADY_EXISTS checked below cannot be left
  // over from before this test.
  SetLastError(kSentinel);
  EXPECT_TRUE(files_.CreateFolder("C:\\a\\b", "c"));
  EXPECT_TRUE(std::filesystem::is_directory(Host("C:\\a\\b\\c")));
  // The parent may end in a backslash. An existing folder is a success, and only the last error
  // tells it apart from a new one.
  EXPECT_TRUE(files_.CreateFolder("C:\\a\\b\\", "c"));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  Plant("C:\\file", now_);
  EXPECT_FALSE(files_.CreateFolder("C:\\file", "c"));
}

TEST_F(FileManagerTest, ListFolderSortsNamesThenNumbersAfterTheFirstEntry) {
  for (const char* name : {"10", "9", "b", "A", "007", "2147483648"})
    Plant(std::string("C:\\List\\") + name, now_);
  auto listed = files_.ListFolder("C:\\List");
  ASSERT_NE(listed, nullptr);
  // The first entry, "..", keeps its place outside the sort. Names come next without regard to
  // case, then numbers by value: 007 counts as 7 and so stands before 9, and 10 follows 9 although
  // it is smaller as text.
  EXPECT_EQ(Names(listed.get()),
            (std::vector<std::string>{"..", "A", "b", "007", "9", "10", "2147483648"}));
  auto missing = files_.ListFolder("C:\\Missing");
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->count(), 0u);
}

TEST_F(FileManagerTest, CompareEntryNamesRules) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"A", "b", -1},      {"b", "9", -1}, {"9", "10", -1},
               {"", "0", 0},        {"ab", "a", 1}, {"99999999999", "2147483647", 0},
               {"\xC3\xA9", "z", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(SASM::CompareEntryNames(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST_F(FileManagerTest, AppendThatCannotGrowLeavesTheVectorAsItWas) {
  SASM::StringVector vector;
  for (int i = 0; i < 10; ++i)
    ASSERT_TRUE(vector.Append(OwnedString(std::to_string(i))));
  // Ten entries fill the capacity of 10, so the next Append has to allocate. The fault hits one
  // allocation: the first try fails and changes neither count nor capacity, and the second grows
  // the vector to 20.
  ASSERT_TRUE(machine::AddFault({"alloc:PointerVector", 0, 0, 1, "", ""}));
  EXPECT_FALSE(vector.Append("eleven"));
  EXPECT_EQ(vector.count(), 10u);
  EXPECT_EQ(vector.capacity(), 10u);
  EXPECT_TRUE(vector.Append("eleven"));
  EXPECT_EQ(vector.capacity(), 20u);
  EXPECT_EQ(vector.At(10).str(), "eleven");
}

TEST_F(FileManagerTest, WellKnownFoldersAreComputedOncePerProcess) {
  const std::string system = "C:\\Windows\\system32\\config\\systemprofile\\AppData\\";
  EXPECT_EQ(files_.GetPathSeparator().str(), "\\");
  EXPECT_EQ(files_.GetAssetCacheFolder().str(),
            system + "Roaming\\Tessel\\Glint Player\\AssetCache");
  EXPECT_EQ(files_.GetCacheFolder().str(), system + "Roaming\\Tessel\\Glint Player\\TGCache");
  EXPECT_EQ(files_.GetPrivateDataFolder().str(),
            system + "Roaming\\Tessel\\Glint Player\\TPSPrivateData2");
  // Written before the player folder is first asked for. The folders fetched above are cached
  // separately, so they do not settle this one.
  WriteHostFile(HostPath(Utf8ToWide(PolicyFilePath().str())), "EnableLocalAppData=1\r\n");
  SASM::WindowsFileManager local;
  EXPECT_TRUE(local.enable_local_app_data());
  EXPECT_EQ(local.GetAppDataPlayerFolder().str(), system + "Local\\Quillmark\\Glint Player");
  WriteHostFile(HostPath(Utf8ToWide(PolicyFilePath().str())), "EnableLocalAppData=0\r\n");
  // The policy now says 0, yet this new manager still gets the Local folder: the path was stored
  // for the process by the first call and outlives the object that computed it.
  SASM::WindowsFileManager roaming;
  EXPECT_EQ(roaming.GetAppDataPlayerFolder().str(), system + "Local\\Quillmark\\Glint Player");
}

TEST_F(FileManagerTest, PlayerFolderFallsBackToTheShellFoldersValue) {
  // The fault fails a single call, and it only takes effect because SetUp cleared the caches; a
  // stored folder would be returned without asking the system.
  ASSERT_TRUE(machine::AddFault({"SHGetFolderPathW", ERROR_ACCESS_DENIED, 0, 1, "", ""}));
  EXPECT_EQ(files_.GetAppDataPlayerFolder().str(),
            "C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming\\Quillmark\\Glint "
            "Player");
}

}  // namespace
}  // namespace glint::testing
