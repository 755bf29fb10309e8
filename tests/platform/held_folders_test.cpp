// Handle-checked file work: FILE_FLAG_OPEN_REPARSE_POINT opens a link itself,
// GetFileInformationByHandle tells attributes, link count and identity, and a folder held
// without FILE_SHARE_DELETE keeps naming the folder that was opened even when a host process
// swaps it for a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;

// Checks handle-based file work against links that appear in the host's file system behind the
// emulated calls' back. Each test starts with C:\Tree\Day\data.bin inside the machine and a
// victim.txt in a folder outside it. The tests then replace a folder by a link, or add one,
// through std::filesystem and look at which of the two places a Windows call reached. OpenFolder's
// share argument decides whether a folder is held, and SwapForLinkToOutside has to run after it
// for the hold to matter.
class HeldFoldersTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(false);
    // Builds a sibling of the machine root: a root /tmp/m gives /tmp/m-outside. It lies near the
    // root but not below it, so a file that shows up there was reached through a link.
    outside_ = machine_root().parent_path() / (machine_root().filename().string() + "-outside");
    fs::create_directories(outside_);
    WriteHostFile(outside_ / "victim.txt", "outside");
    WriteHostFile(HostPath(u"C:\\Tree\\Day\\data.bin"), "inside");
  }
  void TearDown() override {
    // The folder is not part of the machine root's tree, so it is removed separately.
    fs::remove_all(outside_);
    MachineTest::TearDown();
  }
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all. With
  // FILE_FLAG_OPEN_REPARSE_POINT a link standing at the path would itself be opened, not the
  // folder it points to.
  static HANDLE OpenFolder(const char16_t* path, DWORD share) {
    return CreateFileW(path, FILE_LIST_DIRECTORY, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  }
  // What a user who owns the folder can do at any instant: move it away and put a link to a
  // folder of their choice in its place.
  void SwapForLinkToOutside(const char16_t* windows_folder) {
    fs::path folder = HostPath(windows_folder);
    // Works on host paths, where Windows share modes do not count, so it succeeds while a handle
    // is open. The real folder stays next to the link as Day.moved, and that name must be free
    // beforehand.
    fs::rename(folder, folder.string() + ".moved");
    fs::create_directory_symlink(outside_, folder);
  }
  fs::path outside_;
};

TEST_F(HeldFoldersTest, OpenReparsePointOpensTheLinkItself) {
  fs::create_symlink(outside_ / "victim.txt", HostPath(u"C:\\Tree\\Day\\link.bin"));
  struct Case {
    DWORD disposition;
    DWORD flags;
    bool opens;
    DWORD error;
    // Counts for the rows that open; the loop leaves the refused ones before it is compared.
    bool is_link;
  } cases[] = {
      {OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, true, kSentinel, true},
      {OPEN_EXISTING, 0, true, kSentinel, false},  // without the flag the link is followed
      {CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, false, ERROR_FILE_EXISTS, false},
      {CREATE_ALWAYS, FILE_FLAG_OPEN_REPARSE_POINT, false, ERROR_ACCESS_DENIED, false},
  };
  for (const auto& c : cases) {
    // The link stays in place through all rows. CREATE_NEW fails because the link's name is taken,
    // and CREATE_ALWAYS is refused, so the file behind the link is not emptied.
    SetLastError(kSentinel);
    HANDLE file = CreateFileW(u"C:\\Tree\\Day\\link.bin", GENERIC_READ, FILE_SHARE_READ, nullptr,
                              c.disposition, c.flags, nullptr);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.opens) << c.disposition << " " << c.flags;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.flags;
    if (file == INVALID_HANDLE_VALUE)
      continue;
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(GetFileInformationByHandle(file, &info));
    EXPECT_EQ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, c.is_link);
    char byte = 0;
    DWORD got = 0;
    SetLastError(kSentinel);
    // A handle on the link has no content to read and fails, while the handle that followed the
    // link reads a byte of victim.txt.
    EXPECT_EQ(ReadFile(file, &byte, 1, &got, nullptr) != FALSE, !c.is_link);
    if (c.is_link) {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    }
    CloseHandle(file);
  }
  // Confirms on the host side that none of the four opens, the two creating ones included, changed
  // the link's target.
  EXPECT_EQ(ReadHostFile(outside_ / "victim.txt"), "outside");
}

TEST_F(HeldFoldersTest, FileInformationGivesLinkCountAndIdentity) {
  BY_HANDLE_FILE_INFORMATION info;
  // Fills the structure with a pattern, so that a field written by the failing call would show.
  std::memset(&info, 0xab, sizeof(info));
  SetLastError(kSentinel);
  EXPECT_FALSE(GetFileInformationByHandle(reinterpret_cast<HANDLE>(0x7777), &info));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_EQ(info.nNumberOfLinks, 0xababababu);  // left alone on failure

  auto open = [](const char16_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                       FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  };
  HANDLE first = open(u"C:\\Tree\\Day\\data.bin");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  SetLastError(kSentinel);
  ASSERT_TRUE(GetFileInformationByHandle(first, &info));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(info.nNumberOfLinks, 1u);
  // The six bytes of "inside".
  EXPECT_EQ(info.nFileSizeLow, 6u);
  EXPECT_EQ(info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT), 0u);

  fs::create_hard_link(HostPath(u"C:\\Tree\\Day\\data.bin"), HostPath(u"C:\\Tree\\Day\\hard.bin"));
  HANDLE second = open(u"C:\\Tree\\Day\\hard.bin");
  ASSERT_NE(second, INVALID_HANDLE_VALUE);
  BY_HANDLE_FILE_INFORMATION other{};
  ASSERT_TRUE(GetFileInformationByHandle(second, &other));
  // The first handle is asked again after the hard link was made. Its count has to rise from 1 to
  // 2, so it is looked up at each call and not remembered from the opening.
  ASSERT_TRUE(GetFileInformationByHandle(first, &info));
  EXPECT_EQ(info.nNumberOfLinks, 2u);
  EXPECT_EQ(other.nNumberOfLinks, 2u);
  // The volume serial number and both halves of the file index together identify a file. Two names
  // for one file must agree in all three.
  EXPECT_EQ(info.dwVolumeSerialNumber, other.dwVolumeSerialNumber);
  EXPECT_EQ(info.nFileIndexHigh, other.nFileIndexHigh);
  EXPECT_EQ(info.nFileIndexLow, other.nFileIndexLow);
  CloseHandle(second);
  CloseHandle(first);

  HANDLE folder = OpenFolder(u"C:\\Tree\\Day", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(GetFileInformationByHandle(folder, &info));
  EXPECT_NE(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);
  CloseHandle(folder);
}

// Every kind of path call below a held folder acts in the folder that was opened; a folder
// opened with FILE_SHARE_DELETE is not held, and its path follows what stands there now.
TEST_F(HeldFoldersTest, PathsBelowAHeldFolderNameTheFolderThatWasOpened) {
  for (bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "shares delete");
    // Held means that FILE_SHARE_DELETE is left out; the rest of the share mode is the same in
    // both rounds.
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (held ? 0 : FILE_SHARE_DELETE);
    HANDLE folder = OpenFolder(u"C:\\Tree\\Day", share);
    ASSERT_NE(folder, INVALID_HANDLE_VALUE);
    // From here on two folders compete for the path: Day.moved with data.bin, and the outside
    // folder with victim.txt. Each call below succeeds or leaves its trace in just one of them.
    SwapForLinkToOutside(u"C:\\Tree\\Day");
    fs::path moved = HostPath(u"C:\\Tree").string() + "/Day.moved";

    HANDLE created = CreateFileW(u"C:\\Tree\\Day\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(created, INVALID_HANDLE_VALUE);
    CloseHandle(created);
    EXPECT_EQ(fs::exists(moved / "new.bin"), held);
    EXPECT_EQ(fs::exists(outside_ / "new.bin"), !held);

    // victim.txt exists only outside, so the deletion can succeed only through the link. data.bin
    // exists only in the moved folder, which turns the expectation round for the move below.
    EXPECT_EQ(DeleteFileW(u"C:\\Tree\\Day\\victim.txt") != FALSE, !held);
    EXPECT_EQ(fs::exists(outside_ / "victim.txt"), held);
    EXPECT_EQ(MoveFileExW(u"C:\\Tree\\Day\\data.bin", u"C:\\Tree\\Day\\data.done", 0) != FALSE,
              held);
    WIN32_FIND_DATAW data{};
    // When held, this finds data.done, the name the move has just given. In the other round the
    // outside folder has no name that begins with data.
    HANDLE find = FindFirstFileW(u"C:\\Tree\\Day\\data.*", &data);
    EXPECT_EQ(find != INVALID_HANDLE_VALUE, held);
    if (find != INVALID_HANDLE_VALUE)
      FindClose(find);
    SetLastError(kSentinel);
    // The same rule applies to the folder's own path, not just to names below it: when held it
    // still shows the opened folder, which is no link.
    DWORD attributes = GetFileAttributesW(u"C:\\Tree\\Day");
    EXPECT_EQ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0, !held);

    CloseHandle(folder);
    // Once closed, the path is looked up again and meets the link.
    EXPECT_NE(GetFileAttributesW(u"C:\\Tree\\Day") & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    // Removes the link and not its target. It has to go before data.bin is written again, or that
    // file would land in the outside folder; the remaining lines restore what SetUp made for the
    // second round.
    fs::remove(HostPath(u"C:\\Tree\\Day"));
    fs::remove_all(moved);
    fs::remove_all(outside_);
    fs::create_directories(outside_);
    WriteHostFile(outside_ / "victim.txt", "outside");
    WriteHostFile(HostPath(u"C:\\Tree\\Day\\data.bin"), "inside");
  }
}

// Here the parent C:\Tree is held and Day below it becomes a link. Calls that would have to pass
// through the link fail as if the path did not exist, whereas a folder that is not held lets them
// through.
TEST_F(HeldFoldersTest, NoLinkIsFollowedBelowAHeldFolder) {
  HANDLE folder = OpenFolder(u"C:\\Tree", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  SwapForLinkToOutside(u"C:\\Tree\\Day");
  SetLastError(kSentinel);
  EXPECT_EQ(CreateFileW(u"C:\\Tree\\Day\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                        FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(u"C:\\Tree\\Day\\victim.txt"));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  // The link itself, the last component, is removed as a link.
  EXPECT_TRUE(RemoveDirectoryW(u"C:\\Tree\\Day"));
  CloseHandle(folder);
  // Checks on the host that the refused calls, and the removal of the link, left the outside
  // folder as it was.
  EXPECT_FALSE(fs::exists(outside_ / "new.bin"));
  EXPECT_EQ(ReadHostFile(outside_ / "victim.txt"), "outside");
}

}  // namespace
}  // namespace glint::testing
