// Shell calls against the documented behaviour: SHGetFolderPathW for the system account and for
// logged-on users, SHFileOperationW deletion with its own result codes (links deleted as links),
// PathIsDirectoryEmptyW. HRESULT and shell results leave the last error alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/machine/sessions.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Drives the shell folder, delete and empty-folder calls against a simulated machine, then checks
// their effects on the host files behind it. Paths are written in Windows form and HostPath maps
// them to the host, so a test can prepare or inspect a file without going through the call under
// test. Folder and Delete each plant a sentinel last error before the call and expect it
// afterwards, so the tests built on them check that rule too. Version-dependent cases set the
// "major" profile value before calling, because both paths and result codes change with it.
class ShellCallsTest : public MachineTest {
 protected:
  // Logs the user on, finds the session with that name and takes the token from that session's
  // Explorer process. The token stays valid after the process handle is closed, and the caller
  // must close it. With no matching session the result is nullptr, which Folder passes on as "no
  // token", the form the system account tests use.
  HANDLE UserToken(const std::u16string& user) {
    EXPECT_TRUE(machine::LogOnUser(user));
    for (const auto& session : machine::ReadSessions()) {
      if (session.user != user)
        continue;
      HANDLE process =
          OpenProcess(PROCESS_ALL_ACCESS, FALSE, machine::ExplorerProcessId(session.id));
      HANDLE token = nullptr;
      EXPECT_TRUE(OpenProcessToken(process, TOKEN_ALL_ACCESS, &token));
      CloseHandle(process);
      return token;
    }
    return nullptr;
  }
  // SHGetFolderPathW's result and path; the last error must stay the sentinel.
  std::pair<HRESULT, std::u16string> Folder(int csidl, HANDLE token = nullptr, DWORD type = 0) {
    WCHAR path[MAX_PATH];
    // The filler makes an empty expected path meaningful: it can only match if the call wrote a
    // terminator at path[0].
    std::fill(std::begin(path), std::end(path), u'#');
    SetLastError(kSentinel);
    HRESULT result = SHGetFolderPathW(nullptr, csidl, token, type, path);
    EXPECT_EQ(GetLastError(), kSentinel);
    return {result, path};
  }
  // Returns the shell's own result code. pFrom is a list in which each path ends in a null and one
  // more null ends the list, so callers build the string with an explicit length to keep the
  // embedded nulls. The flags suppress progress, confirmation and error windows.
  int Delete(const std::u16string& sources) {
    SHFILEOPSTRUCTW operation{};
    operation.wFunc = FO_DELETE;
    operation.pFrom = sources.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
    SetLastError(kSentinel);
    int result = SHFileOperationW(&operation);
    EXPECT_EQ(GetLastError(), kSentinel);
    return result;
  }
  void MakeFile(const std::u16string& path) { WriteHostFile(HostPath(path), "data"); }
};

TEST_F(ShellCallsTest, FolderPathArgumentsWalkFromInvalidToValid) {
  // Type 2 lies past the two defined values, SHGFP_TYPE_CURRENT (0) and SHGFP_TYPE_DEFAULT (1).
  EXPECT_EQ(Folder(CSIDL_APPDATA, nullptr, 2), std::make_pair(E_INVALIDARG, std::u16string()));
  EXPECT_EQ(Folder(0x3F), std::make_pair(E_INVALIDARG, std::u16string()));
  // Only the result is compared here, so the path left behind by a bad token is not pinned down.
  EXPECT_EQ(Folder(CSIDL_PROFILE, reinterpret_cast<HANDLE>(0x999)).first,
            HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE));
  EXPECT_EQ(Folder(CSIDL_SYSTEM), std::make_pair(S_OK, std::u16string(u"C:\\Windows\\system32")));
}

TEST_F(ShellCallsTest, SystemAccountGetsTheSystemProfilesFolders) {
  const std::u16string base = u"C:\\Windows\\system32\\config\\systemprofile";
  EXPECT_EQ(Folder(CSIDL_PROFILE), std::make_pair(S_OK, base));
  // No create flag is given, so success also means the folder already exists for this account.
  EXPECT_EQ(Folder(CSIDL_APPDATA), std::make_pair(S_OK, base + u"\\AppData\\Roaming"));
  EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE),
            std::make_pair(S_OK, base + u"\\AppData\\Local"));
}

TEST_F(ShellCallsTest, UserFoldersFollowTheWindowsVersionAndAreCreatedOnRequest) {
  struct Case {
    const char* major;
    const char16_t* profile;
    const char16_t* roaming;
    const char16_t* local;
  } cases[] = {
      {"10", u"C:\\Users\\ana", u"C:\\Users\\ana\\AppData\\Roaming",
       u"C:\\Users\\ana\\AppData\\Local"},
      {"5", u"C:\\Documents and Settings\\ana",
       u"C:\\Documents and Settings\\ana\\Application Data",
       u"C:\\Documents and Settings\\ana\\Local Settings\\Application Data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    SetProfile("windows", "major", c.major);
    HANDLE token = UserToken(u"ana");
    EXPECT_EQ(Folder(CSIDL_PROFILE, token), std::make_pair(S_OK, std::u16string(c.profile)));
    // The order of the next calls matters. With the folder gone, the plain request fails,
    // CSIDL_FLAG_DONT_VERIFY still yields the path, and CSIDL_FLAG_CREATE comes last because it
    // brings the folder back.
    std::filesystem::remove_all(HostPath(c.roaming));
    EXPECT_EQ(Folder(CSIDL_APPDATA, token),
              std::make_pair(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), std::u16string()));
    EXPECT_EQ(Folder(CSIDL_APPDATA | CSIDL_FLAG_DONT_VERIFY, token),
              std::make_pair(S_OK, std::u16string(c.roaming)));
    EXPECT_EQ(Folder(CSIDL_APPDATA | CSIDL_FLAG_CREATE, token),
              std::make_pair(S_OK, std::u16string(c.roaming)));
    EXPECT_TRUE(std::filesystem::is_directory(HostPath(c.roaming)));
    EXPECT_EQ(Folder(CSIDL_LOCAL_APPDATA | CSIDL_FLAG_CREATE, token),
              std::make_pair(S_OK, std::u16string(c.local)));
    CloseHandle(token);
  }
}

TEST_F(ShellCallsTest, DeleteReportsMissingSourcesBeforeDeletingAnything) {
  MakeFile(u"C:\\Data\\keep.txt");
  // With major 10, a missing file in an existing folder and a missing folder give different codes;
  // with major 5 both give 0x402.
  struct Case {
    const char* major;
    int missing;
    int missing_folder;
  } cases[] = {{"10", 2, 0x7C}, {"5", 0x402, 0x402}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.major);
    SetProfile("windows", "major", c.major);
    // The existing file is listed first, so deleting one source at a time would lose it before the
    // missing one was noticed. The length 35 is two 16-character paths, a null after each, and the
    // final null.
    EXPECT_EQ(Delete(std::u16string(u"C:\\Data\\keep.txt\0C:\\Data\\gone.txt\0", 35)), c.missing);
    EXPECT_EQ(Delete(std::u16string(u"C:\\Nowhere\\gone.txt\0", 20)), c.missing_folder);
    EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Data\\keep.txt")));
  }
  // Delete always sets FO_DELETE, so the copy request is built by hand.
  SHFILEOPSTRUCTW copy{};
  copy.wFunc = FO_COPY;
  copy.pFrom = u"C:\\Data\\keep.txt\0";
  EXPECT_EQ(SHFileOperationW(&copy), static_cast<int>(ERROR_INVALID_PARAMETER));
}

TEST_F(ShellCallsTest, DeleteRemovesTreesAndLinksButNeverWhatLinksPointAt) {
  MakeFile(u"C:\\Precious\\a.txt");
  MakeFile(u"C:\\Tree\\sub\\deep\\b.txt");
  MakeFile(u"C:\\Tree\\c.txt");
  std::filesystem::create_directory_symlink(HostPath(u"C:\\Precious"),
                                            HostPath(u"C:\\Tree\\sub") / "junction");
  std::filesystem::create_symlink(HostPath(u"C:\\Precious\\a.txt"),
                                  HostPath(u"C:\\Tree") / "file-link");
  // Confirms that the host symlink is seen as a directory reparse point, so the deletion below
  // really does meet a link.
  EXPECT_EQ(GetFileAttributesW(u"C:\\Tree\\sub\\junction"),
            FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT);
  EXPECT_EQ(Delete(std::u16string(u"C:\\Tree\0", 9)), 0);
  EXPECT_FALSE(std::filesystem::exists(HostPath(u"C:\\Tree")));
  // Following either link during the deletion would have removed this file.
  EXPECT_EQ(ReadHostFile(HostPath(u"C:\\Precious\\a.txt")), "data");
  // A link given as the source goes as a link too.
  std::filesystem::create_directory_symlink(HostPath(u"C:\\Precious"), HostPath(u"C:\\") / "L");
  EXPECT_EQ(Delete(std::u16string(u"C:\\L\0", 6)), 0);
  // is_symlink looks at the link itself, whereas exists would follow it to its target.
  EXPECT_FALSE(std::filesystem::is_symlink(HostPath(u"C:\\") / "L"));
  EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Precious\\a.txt")));
}

TEST_F(ShellCallsTest, DeleteStopsAtAFileThatAnOpenHandleKeeps) {
  MakeFile(u"C:\\Tree\\held.txt");
  // The share mode leaves out FILE_SHARE_DELETE, so the file cannot be deleted while this handle
  // is open.
  HANDLE held = CreateFileW(u"C:\\Tree\\held.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(Delete(std::u16string(u"C:\\Tree\0", 9)), static_cast<int>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Tree\\held.txt")));
  CloseHandle(held);
  // The same request succeeds once the handle is closed, which shows that the handle alone blocked
  // it.
  EXPECT_EQ(Delete(std::u16string(u"C:\\Tree\0", 9)), 0);
}

TEST_F(ShellCallsTest, DirectoryEmptyOnlyForAFolderWithNoEntries) {
  MakeFile(u"C:\\Full\\x.txt");
  std::filesystem::create_directories(HostPath(u"C:\\Empty"));
  // A file and a missing path both answer FALSE, so FALSE does not prove that a folder has
  // contents.
  struct Case {
    const char16_t* path;
    BOOL empty;
  } cases[] = {{u"C:\\Empty", TRUE},
               {u"C:\\Full", FALSE},
               {u"C:\\Full\\x.txt", FALSE},
               {u"C:\\Missing", FALSE}};
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(PathIsDirectoryEmptyW(c.path), c.empty)
        << ::testing::PrintToString(std::u16string(c.path));
    EXPECT_EQ(GetLastError(), kSentinel);
  }
}

}  // namespace
}  // namespace glint::testing
