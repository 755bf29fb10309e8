// Path calls: full-path resolution, system folders, WOW64 redirection per thread.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/windows.h"
#include "platform/kernel32/process_state.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks how Windows paths are resolved, measured and mapped to folders of the emulated drive. The
// tests set the current directory, the architecture or the program's bitness first, then compare
// the text, length and last error that the path calls give. Redirection is observed through file
// contents: the same name holds different text in System32 and SysWOW64, so a read shows which
// folder was reached.
class PathsTest : public MachineTest {};

// For results that fit in MAX_PATH: the returned length then leaves out the terminator and is
// exactly the text to keep.
std::u16string FullPath(const char16_t* name) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetFullPathNameW(name, MAX_PATH, buffer, nullptr);
  return std::u16string(buffer, length);
}

TEST_F(PathsTest, GetFullPathNameResolvesAgainstTheCurrentDirectory) {
  platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
  // Relative names start from System32, and a rooted one takes only the drive from it. Slashes
  // become backslashes, the drive letter is upper-cased, trailing dots and spaces go, and ".."
  // stops at the root, so "C:\..\.." gives "C:\".
  struct Case {
    const char16_t* input;
    const char16_t* expected;
  } cases[] = {
      {u"Quillmk\\Glint\\GlintInstall32.log", u"C:\\Windows\\System32\\Quillmk\\Glint\\GlintInstall32.log"},
      {u"..\\Temp\\a.txt", u"C:\\Windows\\Temp\\a.txt"},
      {u".\\x\\.\\y", u"C:\\Windows\\System32\\x\\y"},
      {u"D:\\one/two", u"D:\\one\\two"},
      {u"\\rooted", u"C:\\rooted"},
      {u"c:\\Trailing.. ", u"C:\\Trailing"},
      {u"C:\\..\\..", u"C:\\"},
      {u"name.exe", u"C:\\Windows\\System32\\name.exe"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FullPath(c.input), c.expected) << std::string(c.input, c.input + 0);
}

TEST_F(PathsTest, GetFullPathNameReportsTheSizeNeededWhenTheBufferIsShort) {
  WCHAR small[4];
  SetLastError(kSentinel);
  DWORD needed = GetFullPathNameW(u"C:\\abcdef", 4, small, nullptr);
  EXPECT_EQ(needed, 10u);  // nine characters and the terminator
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(GetFullPathNameW(u"", MAX_PATH, small, nullptr), 0u);
  // Returning 0 is a failure and sets the last error; the short buffer above returned a size and
  // left the sentinel alone.
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(PathsTest, SystemFoldersFollowTheArchitecture) {
  WCHAR buffer[MAX_PATH];
  // On success the length leaves out the terminator: "C:\Windows\system32" is 19 characters.
  EXPECT_EQ(GetSystemDirectoryW(buffer, MAX_PATH), 19u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\system32");
  EXPECT_EQ(GetSystemWow64DirectoryW(buffer, MAX_PATH), 19u);
  EXPECT_EQ(std::u16string(buffer), u"C:\\Windows\\SysWOW64");

  // A 32-bit Windows has no WOW64 folder, so the call fails instead of giving a path.
  SetProfile("windows", "architecture", "x86");
  SetLastError(kSentinel);
  EXPECT_EQ(GetSystemWow64DirectoryW(buffer, MAX_PATH), 0u);
  EXPECT_EQ(GetLastError(), ERROR_CALL_NOT_IMPLEMENTED);
}

TEST_F(PathsTest, System32IsRedirectedForA32BitProgramUntilTheThreadTurnsItOff) {
  WriteHostFile(machine_root() / "drive_c/Windows/System32/which.txt", "native");
  WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/which.txt", "wow64");
  auto read = [] {
    HANDLE file = CreateFileW(u"C:\\Windows\\system32\\which.txt", GENERIC_READ, FILE_SHARE_READ,
                              nullptr, OPEN_EXISTING, 0, nullptr);
    char text[16] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(file, text, sizeof(text), &got, nullptr));
    CloseHandle(file);
    return std::string(text, got);
  };
  RunAs32Bit(true);
  EXPECT_EQ(read(), "wow64");
  LPVOID old = nullptr;
  // `old` receives the previous state, which the revert call below needs.
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(read(), "native");
  std::string other_thread;
  std::thread([&] { other_thread = read(); }).join();
  EXPECT_EQ(other_thread, "wow64");  // the switch belongs to the calling thread only
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  EXPECT_EQ(read(), "wow64");

  // A 64-bit program is not redirected, so there is nothing to turn off and the call fails.
  RunAs32Bit(false);
  EXPECT_EQ(read(), "native");
  SetLastError(kSentinel);
  EXPECT_FALSE(Wow64DisableWow64FsRedirection(&old));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_FUNCTION);
}

TEST_F(PathsTest, NamesMatchWithoutRegardToLetterCase) {
  // The file is stored under SysWOW64 but looked up through system32, so redirection and
  // case-insensitive matching must both work.
  WriteHostFile(machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint/mms.cfg", "A=1\r\n");
  RunAs32Bit(true);
  EXPECT_NE(GetFileAttributesW(u"c:\\WINDOWS\\system32\\QUILLMK\\glint\\MMS.CFG"),
            INVALID_FILE_ATTRIBUTES);
}

TEST_F(PathsTest, TempPathComesFromTheEnvironment) {
  WCHAR buffer[MAX_PATH];
  DWORD length = GetTempPathW(MAX_PATH, buffer);
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\Windows\\TEMP\\");
  // "C:\Windows\TEMP\" has 16 characters; a buffer of 3 is too short, so the size needed, 17 with
  // the terminator, comes back.
  EXPECT_EQ(GetTempPathW(3, buffer), length + 1);
}

TEST_F(PathsTest, SetCurrentDirectoryNeedsAnExistingFolder) {
  SetLastError(kSentinel);
  EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\nowhere\\deeper"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(SetCurrentDirectoryW(u"C:\\Windows\\Temp\\"));
  WCHAR buffer[MAX_PATH];
  DWORD length = GetCurrentDirectoryW(MAX_PATH, buffer);
  // The trailing backslash given above is not kept.
  EXPECT_EQ(std::u16string(buffer, length), u"C:\\Windows\\Temp");
}

}  // namespace
}  // namespace glint::testing
