// Acting through a handle: SetFileInformationByHandle deletes (FileDispositionInfo) and renames
// (FileRenameInfo) the file or folder the handle refers to, GetFinalPathNameByHandleW tells
// where it is now, and folders that a handle keeps without FILE_SHARE_DELETE stay where they are.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

namespace fs = std::filesystem;

// Sharing everything keeps a handle from blocking later opens, renames or deletes, so a refusal in
// these tests has some other cause unless a narrower share mode is passed.
constexpr DWORD kAllShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all, and
// FILE_FLAG_OPEN_REPARSE_POINT opens a link instead of its target. Without the second, the link
// cases would act on victim.txt.
constexpr DWORD kAsItself = FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;

// A FILE_RENAME_INFO with its name, in a buffer the size the call is given.
class RenameInfo {
 public:
  // The buffer is counted in 8-byte units, rounded up, with two bytes spare for a terminator. With
  // the name at offset 20, as in the usual 64-bit layout, "x.bin" needs 20 + 10 + 2 bytes, and (32
  // + 7) / 8 gives 4 units. The vector starts zeroed, so the spare bytes already end the name.
  RenameInfo(std::u16string_view name, bool replace, HANDLE root = nullptr)
      : buffer_((size() + name.size() * 2 + 2 + 7) / 8) {
    info()->ReplaceIfExists = replace ? TRUE : FALSE;
    info()->RootDirectory = root;
    // The length is in bytes, not characters, and leaves out the terminator.
    info()->FileNameLength = static_cast<DWORD>(name.size() * sizeof(WCHAR));
    // The name runs past the declared end of the structure's FileName array, so it is copied to
    // the member's offset in the raw buffer.
    std::memcpy(reinterpret_cast<char*>(info()) + offsetof(FILE_RENAME_INFO, FileName), name.data(),
                name.size() * sizeof(WCHAR));
    size_ = static_cast<DWORD>(size() + name.size() * sizeof(WCHAR));
  }
  FILE_RENAME_INFO* info() { return reinterpret_cast<FILE_RENAME_INFO*>(buffer_.data()); }
  // The size to pass with info(): the fixed part plus the name, without the spare terminator or
  // the rounding. The five characters of "x.bin" after a 20-byte fixed part give 30, although the
  // buffer holds 32.
  DWORD bytes() const { return size_; }

 private:
  // Bytes before the name. sizeof(FILE_RENAME_INFO) would not do, since it also counts the first
  // character and any padding at the end.
  static std::size_t size() { return offsetof(FILE_RENAME_INFO, FileName); }
  // 64-bit elements give the storage the alignment that the HANDLE member needs; a plain byte
  // array would not promise it.
  std::vector<std::uint64_t> buffer_;
  DWORD size_ = 0;
};

// Each test starts from the same small tree under C:\Tree, plus a folder outside the emulated
// machine. The files hold different texts, so a test can tell which file ended up under a name and
// not merely that some file is there.
class FileByHandleTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(false);
    // A sibling of the machine root: a root named "m" gets "m-outside" next to it. Links planted
    // in the tree point here, which shows whether an operation followed one out of the machine.
    outside_ = machine_root().parent_path() / (machine_root().filename().string() + "-outside");
    fs::create_directories(outside_);
    WriteHostFile(outside_ / "victim.txt", "outside");
    WriteHostFile(HostPath(u"C:\\Tree\\Day\\data.bin"), "inside");
    WriteHostFile(HostPath(u"C:\\Tree\\Day\\other.bin"), "other");
    fs::create_directories(HostPath(u"C:\\Tree\\Empty"));
    fs::create_directories(HostPath(u"C:\\Tree\\Day\\Sub"));
  }
  void TearDown() override {
    fs::remove_all(outside_);
    MachineTest::TearDown();
  }
  // OPEN_EXISTING never creates the file, so a wrong path shows up as INVALID_HANDLE_VALUE, which
  // is not null. Tests that need the folder pinned pass a share mode without FILE_SHARE_DELETE.
  static HANDLE Open(const char16_t* path, DWORD access, DWORD share = kAllShare) {
    return CreateFileW(path, access, share, nullptr, OPEN_EXISTING, kAsItself, nullptr);
  }
  // Sets or clears the delete mark on an open handle. Success with `remove` set does not mean the
  // name is gone yet; that happens at CloseHandle, so callers check for the file after closing.
  static BOOL Dispose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof(info));
  }
  // With a `root` handle, `to` is taken relative to that folder; without one the tests pass a full
  // path. The structure lives on this frame, so it lasts exactly as long as the call that reads
  // it.
  static BOOL Rename(HANDLE handle, std::u16string_view to, bool replace, HANDLE root = nullptr) {
    RenameInfo rename(to, replace, root);
    return SetFileInformationByHandle(handle, FileRenameInfo, rename.info(), rename.bytes());
  }
  static std::u16string FinalPath(HANDLE handle, DWORD flags = 0) {
    WCHAR buffer[MAX_PATH] = {};
    DWORD length = GetFinalPathNameByHandleW(handle, buffer, MAX_PATH, flags);
    // On success the result counts characters without the terminator, so it is below MAX_PATH. A
    // result of MAX_PATH or more is the size that would be needed, with no path in the buffer.
    // That case and a failure both become an empty string.
    return length == 0 || length >= MAX_PATH ? u"" : std::u16string(buffer, length);
  }
  // symlink_status looks at the link itself, so a link counts as present whatever its target, and
  // a deleted link counts as gone even though victim.txt still exists.
  bool Exists(const char16_t* path) { return fs::exists(fs::symlink_status(HostPath(path))); }

  fs::path outside_;
};

// The rows run in order on one tree. other.bin appears twice: the first row marks it and takes the
// mark back, so it must survive for the second row, where a handle without DELETE access is
// refused.
TEST_F(FileByHandleTest, DispositionDeletesWhenTheHandleCloses) {
  fs::create_symlink(outside_ / "victim.txt", HostPath(u"C:\\Tree\\Day\\link.bin"));
  WriteHostFile(HostPath(u"C:\\Tree\\Day\\Sub\\inner.bin"), "x");
  // The read-only attribute does not limit the handle that creates the file, only what comes
  // later. Opening locked.bin for DELETE still succeeds; it is the disposition that is refused.
  // This handle shares nothing, so it has to be closed before the loop opens the file again.
  HANDLE read_only = CreateFileW(u"C:\\Tree\\Day\\locked.bin", GENERIC_WRITE, 0, nullptr,
                                 CREATE_NEW, FILE_ATTRIBUTE_READONLY, nullptr);
  ASSERT_NE(read_only, INVALID_HANDLE_VALUE);
  CloseHandle(read_only);
  struct Case {
    const char16_t* path;
    DWORD access;
    bool mark;  // TRUE, or TRUE then FALSE
    bool ok;
    // kSentinel stands for success here: the call must leave the last error as it was.
    DWORD error;
    bool gone;
  } cases[] = {
      {u"C:\\Tree\\Day\\data.bin", DELETE, true, true, kSentinel, true},
      {u"C:\\Tree\\Day\\other.bin", DELETE, false, true, kSentinel, false},
      {u"C:\\Tree\\Day\\other.bin", GENERIC_READ, true, false, ERROR_ACCESS_DENIED, false},
      {u"C:\\Tree\\Day\\locked.bin", DELETE, true, false, ERROR_ACCESS_DENIED, false},
      {u"C:\\Tree\\Day\\Sub", DELETE, true, false, ERROR_DIR_NOT_EMPTY, false},
      {u"C:\\Tree\\Empty", DELETE, true, true, kSentinel, true},
      {u"C:\\Tree\\Day\\link.bin", DELETE, true, true, kSentinel, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.path).string());
    HANDLE handle = Open(c.path, c.access);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    SetLastError(kSentinel);
    EXPECT_EQ(Dispose(handle, true) != FALSE, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    if (!c.mark) {
      SetLastError(kSentinel);
      EXPECT_TRUE(Dispose(handle, false));
      EXPECT_EQ(GetLastError(), kSentinel);
    }
    EXPECT_TRUE(Exists(c.path));  // the name stays while the handle is open
    CloseHandle(handle);
    // For a row that failed or took its mark back, closing must leave the name in place; only a
    // mark still set removes it.
    EXPECT_EQ(Exists(c.path), !c.gone);
  }
  EXPECT_EQ(ReadHostFile(outside_ / "victim.txt"), "outside");  // only the link went
}

// The first handle shares everything, so the refused open can only come from the pending delete.
// That is why the expected error is ERROR_ACCESS_DENIED and not a sharing violation. Clearing the
// mark makes the name open again.
TEST_F(FileByHandleTest, ADeletePendingFileRefusesNewOpens) {
  HANDLE handle = Open(u"C:\\Tree\\Day\\data.bin", DELETE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(Dispose(handle, true));
  SetLastError(kSentinel);
  EXPECT_EQ(Open(u"C:\\Tree\\Day\\data.bin", GENERIC_READ), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  ASSERT_TRUE(Dispose(handle, false));
  HANDLE again = Open(u"C:\\Tree\\Day\\data.bin", GENERIC_READ);
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
  CloseHandle(handle);
  EXPECT_TRUE(Exists(u"C:\\Tree\\Day\\data.bin"));
}

// Each row spoils one argument and keeps the others usable, so the error belongs to that argument.
TEST_F(FileByHandleTest, BadArgumentsAreRefused) {
  HANDLE handle = Open(u"C:\\Tree\\Day\\data.bin", DELETE);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  FILE_DISPOSITION_INFO dispose{};
  // The mark asks for a real deletion, so a row that was wrongly accepted would show once the
  // handle closes.
  dispose.DeleteFile = TRUE;
  RenameInfo rename(u"C:\\Tree\\Day\\renamed.bin", false);
  // Passed two bytes short, this cuts off the last character. The name has 23 characters, so
  // FileNameLength says 46 while only 44 bytes of name lie within the given size.
  RenameInfo too_long(u"C:\\Tree\\Day\\renamed.bin", false);
  struct Case {
    const char* what;
    HANDLE handle;
    FILE_INFO_BY_HANDLE_CLASS kind;
    void* info;
    DWORD size;
    DWORD error;
  } cases[] = {
      {"unknown handle", reinterpret_cast<HANDLE>(0x7777), FileDispositionInfo, &dispose,
       sizeof(dispose), ERROR_INVALID_HANDLE},
      {"class not emulated", handle, FileBasicInfo, &dispose, sizeof(dispose),
       ERROR_INVALID_PARAMETER},
      {"no buffer", handle, FileDispositionInfo, nullptr, sizeof(dispose), ERROR_INVALID_PARAMETER},
      {"short disposition", handle, FileDispositionInfo, &dispose, 0, ERROR_INVALID_PARAMETER},
      {"short rename", handle, FileRenameInfo, rename.info(), 8, ERROR_INVALID_PARAMETER},
      {"name beyond the size", handle, FileRenameInfo, too_long.info(), too_long.bytes() - 2,
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(kSentinel);
    EXPECT_FALSE(SetFileInformationByHandle(c.handle, c.kind, c.info, c.size)) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // A delete mark takes effect only at close, so the checks on the two names have to come after
  // it.
  CloseHandle(handle);
  EXPECT_TRUE(Exists(u"C:\\Tree\\Day\\data.bin"));
  EXPECT_FALSE(Exists(u"C:\\Tree\\Day\\renamed.bin"));
}

TEST_F(FileByHandleTest, RenameMovesWhatTheHandleRefersTo) {
  fs::create_symlink(outside_ / "victim.txt", HostPath(u"C:\\Tree\\Day\\link.bin"));
  // This handle serves as the root for relative names: "Day\Sub\moved.bin" lands below C:\Tree. It
  // does not share deletion, which pins the folder itself but must not stop renames inside it.
  HANDLE tree = Open(u"C:\\Tree", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(tree, INVALID_HANDLE_VALUE);
  // Kept open without FILE_SHARE_DELETE, so replacing kept.bin is refused with a sharing violation
  // even though the row asks for replacement.
  HANDLE keeper = CreateFileW(u"C:\\Tree\\Day\\kept.bin", GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(keeper, INVALID_HANDLE_VALUE);
  struct Case {
    const char16_t* from;
    DWORD access;
    std::u16string_view to;
    bool replace;
    bool relative_to_tree;
    bool ok;
    DWORD error;
    const char16_t* lands;  // where the source is afterwards
  } cases[] = {
      {u"C:\\Tree\\Day\\data.bin", DELETE, u"C:\\Tree\\Day\\data.done", false, false, true,
       kSentinel, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"C:\\Tree\\Day\\other.bin", false, false, false,
       ERROR_ALREADY_EXISTS, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"C:\\Tree\\Day\\Sub", true, false, false,
       ERROR_ACCESS_DENIED, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"C:\\Tree\\Day\\kept.bin", true, false, false,
       ERROR_SHARING_VIOLATION, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"C:\\Tree\\Missing\\x.bin", false, false, false,
       ERROR_PATH_NOT_FOUND, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"bad<name", false, true, false, ERROR_INVALID_NAME,
       u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", GENERIC_READ, u"C:\\Tree\\Day\\x.bin", false, false, false,
       ERROR_ACCESS_DENIED, u"C:\\Tree\\Day\\data.done"},
      {u"C:\\Tree\\Day\\data.done", DELETE, u"C:\\Tree\\Day\\other.bin", true, false, true,
       kSentinel, u"C:\\Tree\\Day\\other.bin"},
      {u"C:\\Tree\\Day\\other.bin", DELETE, u"Day\\Sub\\moved.bin", false, true, true, kSentinel,
       u"C:\\Tree\\Day\\Sub\\moved.bin"},
      {u"C:\\Tree\\Day\\link.bin", DELETE, u"C:\\Tree\\Day\\link.moved", false, false, true,
       kSentinel, u"C:\\Tree\\Day\\link.moved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fs::path(c.from).string() + " -> " + fs::path(c.to).string());
    HANDLE handle = Open(c.from, c.access);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    SetLastError(kSentinel);
    EXPECT_EQ(Rename(handle, c.to, c.replace, c.relative_to_tree ? tree : nullptr) != FALSE, c.ok);
    EXPECT_EQ(GetLastError(), c.error);
    // Asked while the handle is still open: a rename takes effect at once, unlike a deletion.
    // After a refusal the handle must still report the old name.
    EXPECT_EQ(FinalPath(handle), u"\\\\?\\" + std::u16string(c.lands));
    CloseHandle(handle);
    EXPECT_TRUE(Exists(c.lands));
    if (c.ok) {
      EXPECT_FALSE(Exists(c.from));
    }
  }
  // The text came with data.bin through every rename. "other" here would mean that the replacement
  // had kept the target's content.
  EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Tree\\Day\\Sub\\moved.bin")), "inside");
  EXPECT_TRUE(fs::is_symlink(HostPath(u"C:\\Tree\\Day\\link.moved")));  // moved as a link
  EXPECT_EQ(ReadHostFile(outside_ / "victim.txt"), "outside");
  // Closed before kept.bin is opened for DELETE below, since its share mode would refuse that
  // open.
  CloseHandle(keeper);
  CloseHandle(tree);

  SetLastError(kSentinel);
  HANDLE handle = Open(u"C:\\Tree\\Day\\kept.bin", DELETE);
  // The file handle is valid here; the root handle is the unknown one, and it alone makes the call
  // fail.
  EXPECT_FALSE(Rename(handle, u"x.bin", false, reinterpret_cast<HANDLE>(0x7777)));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(handle);
}

// The handle keeps naming its own file when the user swaps its folder for a link to a folder
// with a file of the same name: that file is neither deleted nor renamed.
TEST_F(FileByHandleTest, ActsOnTheOpenedFileAfterItsFolderIsSwapped) {
  WriteHostFile(outside_ / "data.bin", "outside");
  WriteHostFile(outside_ / "other.bin", "outside");
  // Both handles are opened before the swap. Afterwards the same paths lead through the link to
  // the decoys in the outside folder, so a call that resolved the stored path again would hit
  // those.
  HANDLE doomed = Open(u"C:\\Tree\\Day\\data.bin", DELETE);
  HANDLE moving = Open(u"C:\\Tree\\Day\\other.bin", DELETE);
  ASSERT_NE(doomed, INVALID_HANDLE_VALUE);
  ASSERT_NE(moving, INVALID_HANDLE_VALUE);
  fs::path day = HostPath(u"C:\\Tree\\Day");
  // Renamed directly on the host, past the emulated calls and their sharing checks.
  fs::rename(day, day.string() + ".moved");
  fs::create_directory_symlink(outside_, day);

  EXPECT_TRUE(Dispose(doomed, true));
  CloseHandle(doomed);
  SetLastError(kSentinel);
  // The target lies in C:\Tree, which was not swapped, so the new name is resolved normally while
  // the source comes from the handle.
  EXPECT_TRUE(Rename(moving, u"C:\\Tree\\renamed.bin", false));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(FinalPath(moving), u"\\\\?\\C:\\Tree\\renamed.bin");
  CloseHandle(moving);

  EXPECT_EQ(ReadHostFile(outside_ / "data.bin"), "outside");
  EXPECT_EQ(ReadHostFile(outside_ / "other.bin"), "outside");
  // The deletion has to reach the original file in the folder's new place, not just spare the
  // decoy.
  EXPECT_FALSE(fs::exists(day.string() + ".moved/data.bin"));
  EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Tree\\renamed.bin")), "other");
}

TEST_F(FileByHandleTest, FinalPathIsWhereTheObjectIsNow) {
  // Opened in the wrong case on purpose; the path that comes back must have the case of the stored
  // names.
  HANDLE file = CreateFileW(u"c:\\TREE\\day\\DATA.BIN", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  HANDLE folder = Open(u"C:\\Tree\\Day", FILE_READ_ATTRIBUTES);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_NE(folder, INVALID_HANDLE_VALUE);
  // 24 characters: 4 for the prefix and 20 for the path. A buffer therefore needs room for 25 with
  // the terminator.
  const std::u16string expected = u"\\\\?\\C:\\Tree\\Day\\data.bin";
  struct Case {
    HANDLE handle;
    DWORD flags;
    std::u16string path;
  } cases[] = {
      {file, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS, expected},  // the names as stored
      {file, FILE_NAME_OPENED | VOLUME_NAME_DOS, expected},
      {file, VOLUME_NAME_NONE, u"\\Tree\\Day\\data.bin"},
      {folder, VOLUME_NAME_DOS, u"\\\\?\\C:\\Tree\\Day"},
  };
  for (const Case& c : cases) {
    WCHAR buffer[MAX_PATH];
    SetLastError(kSentinel);
    DWORD length = GetFinalPathNameByHandleW(c.handle, buffer, MAX_PATH, c.flags);
    EXPECT_EQ(length, c.path.size()) << c.flags;
    EXPECT_EQ(GetLastError(), kSentinel);
    // The buffer is not cleared beforehand, so building the string up to its terminator also
    // checks that the call wrote one.
    EXPECT_EQ(std::u16string(buffer), c.path) << c.flags;
  }

  // Too small a buffer: the size needed with the terminator, and nothing written.
  WCHAR small[8];
  std::fill(std::begin(small), std::end(small), u'#');
  // Eight characters cannot hold the path, so the result is 25, one more than the 24 that a
  // successful call returns.
  EXPECT_EQ(GetFinalPathNameByHandleW(file, small, 8, 0), expected.size() + 1);
  EXPECT_EQ(GetFinalPathNameByHandleW(file, small, static_cast<DWORD>(expected.size()), 0),
            expected.size() + 1);
  EXPECT_EQ(small[0], u'#');

  struct Refused {
    HANDLE handle;
    DWORD flags;
    DWORD error;
  } refused[] = {{reinterpret_cast<HANDLE>(0x7777), 0, ERROR_INVALID_HANDLE},
                 {file, VOLUME_NAME_NT, ERROR_INVALID_PARAMETER},
                 {file, VOLUME_NAME_GUID, ERROR_INVALID_PARAMETER}};
  for (const Refused& r : refused) {
    WCHAR buffer[MAX_PATH];
    SetLastError(kSentinel);
    // Zero means failure, which keeps it apart from a needed size. For the last two rows the
    // handle is good and only the requested volume form is refused.
    EXPECT_EQ(GetFinalPathNameByHandleW(r.handle, buffer, MAX_PATH, r.flags), 0u) << r.flags;
    EXPECT_EQ(GetLastError(), r.error) << r.flags;
  }

  // Moved by somebody else: the handle tells where its file went, not the name it was opened by.
  fs::rename(HostPath(u"C:\\Tree\\Day"), HostPath(u"C:\\Tree").string() + "/Later");
  // Only the parent folder was renamed, yet the file's path changes with it, so neither handle may
  // answer from a path remembered at opening.
  EXPECT_EQ(FinalPath(file), u"\\\\?\\C:\\Tree\\Later\\data.bin");
  EXPECT_EQ(FinalPath(folder), u"\\\\?\\C:\\Tree\\Later");
  CloseHandle(folder);
  CloseHandle(file);
}

// A folder that a handle keeps without FILE_SHARE_DELETE cannot be moved or removed by name.
TEST_F(FileByHandleTest, AFolderHeldWithoutSharingDeleteStaysWhereItIs) {
  for (DWORD share : {FILE_SHARE_READ | FILE_SHARE_WRITE, kAllShare}) {
    // The first round is pinned and expects both calls to fail; the second shares deletion and
    // expects both to succeed with the handle still open.
    const bool pinned = (share & FILE_SHARE_DELETE) == 0;
    SCOPED_TRACE(pinned ? "pinned" : "shares delete");
    HANDLE held = Open(u"C:\\Tree\\Empty", FILE_LIST_DIRECTORY, share);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    SetLastError(kSentinel);
    EXPECT_EQ(MoveFileExW(u"C:\\Tree\\Empty", u"C:\\Tree\\Moved", 0) != FALSE, !pinned);
    EXPECT_EQ(GetLastError(), pinned ? ERROR_SHARING_VIOLATION : kSentinel);
    // Follows the folder: a refused move leaves it at Empty, a successful one puts it at Moved,
    // and the removal must name the right place.
    const char16_t* now = pinned ? u"C:\\Tree\\Empty" : u"C:\\Tree\\Moved";
    SetLastError(kSentinel);
    EXPECT_EQ(RemoveDirectoryW(now) != FALSE, !pinned);
    EXPECT_EQ(GetLastError(), pinned ? ERROR_SHARING_VIOLATION : kSentinel);
    CloseHandle(held);
    if (pinned) {
      EXPECT_TRUE(Exists(now));
      EXPECT_TRUE(RemoveDirectoryW(now));  // once the handle is closed
    }
    // Both rounds end with the folder removed, so it is made again for the next one to open.
    fs::create_directories(HostPath(u"C:\\Tree\\Empty"));
  }
}

// A handle opened below a held folder keeps naming its own file however many paths its thread
// resolves afterwards: the file deleted on close is the one it opened, never a file of the same
// name in another folder.
TEST_F(FileByHandleTest, AHandleBelowAHeldFolderOutlivesLaterResolutions) {
  // The same file name as in C:\Tree\Day but a different text, so a deletion that hit the wrong
  // folder would be noticed.
  WriteHostFile(HostPath(u"C:\\Other\\data.bin"), "other folder");
  HANDLE day = Open(u"C:\\Tree\\Day", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
  HANDLE other = Open(u"C:\\Other", FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_NE(day, INVALID_HANDLE_VALUE);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  // FILE_FLAG_DELETE_ON_CLOSE needs DELETE access on the handle, and the deletion happens at
  // CloseHandle without any disposition call.
  HANDLE file = CreateFileW(u"C:\\Tree\\Day\\data.bin", GENERIC_READ | DELETE, kAllShare, nullptr,
                            OPEN_EXISTING, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // These lookups come between opening and closing, so a handle that leaned on its thread's latest
  // resolved folder would by now point into C:\Other.
  for (int i = 0; i < 64; ++i)
    ASSERT_NE(GetFileAttributesW(u"C:\\Other\\data.bin"), INVALID_FILE_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &info));
  EXPECT_EQ(FinalPath(file), u"\\\\?\\C:\\Tree\\Day\\data.bin");
  // The file is closed while both folder handles are still open, so the deletion runs below a
  // folder that is held without FILE_SHARE_DELETE.
  CloseHandle(file);
  EXPECT_FALSE(Exists(u"C:\\Tree\\Day\\data.bin"));
  EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Other\\data.bin")), "other folder");
  CloseHandle(other);
  CloseHandle(day);
}

}  // namespace
}  // namespace glint::testing
