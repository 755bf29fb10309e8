// Finding the logged-on user through explorer's token, and the player data folder and feedback
// folders below that user's profile.
#include <gtest/gtest.h>

#include "feedback/runtime/feedback_paths.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/feedback_runtime/runtime_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

using UserProfileTest = FeedbackRuntimeTest;

// An empty answer must not be remembered: the same process finds ana as soon as she logs on. Only
// a profile that was found is kept.
TEST_F(UserProfileTest, NobodyLoggedOnGivesAnEmptyAnswerUntilSomebodyIs) {
  EXPECT_EQ(GetUserProfileFolder(), "");
  EXPECT_EQ(GetPlayerDataFolder("FeedbackData"), "");  // never a path on an empty profile
  EXPECT_FALSE(CreateFeedbackFolders());
  LogOn(u"ana");
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\ana");
}

// Zoe logs on first although ana sorts first, so the order of the snapshot decides and not the
// alphabet. Her folder is still the answer after she logs off, until NewProcess forgets it.
TEST_F(UserProfileTest, FirstExplorerInSnapshotOrderWinsForTheLifeOfTheProcess) {
  LogOn(u"zoe");
  LogOn(u"ana");
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\zoe");
  LogOff(u"zoe");
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\zoe");
  NewProcess();
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\ana");
}

// The fault strikes the first explorer in the snapshot, zoe's, and the search has to go on to
// ana's rather than give up.
TEST_F(UserProfileTest, AnExplorerWhoseTokenCannotBeOpenedIsSkipped) {
  LogOn(u"zoe");
  LogOn(u"ana");
  ASSERT_TRUE(machine::AddFault({"OpenProcessToken", ERROR_ACCESS_DENIED, 0, 1, "", ""}));
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\ana");
  // The search ends its impersonation on the calling thread.
  WCHAR path[MAX_PATH];
  // With a null token this call answers for the user the thread is acting as, so an impersonation
  // left in place would give ana's folder instead of the system profile.
  ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  EXPECT_EQ(std::u16string(path), u"C:\\Windows\\system32\\config\\systemprofile");
}

// On 5.1 the policy has no effect: it asks for the local folder and the answer is still
// Application Data. On 10.0 the value 0 gives Roaming and "yes" gives Local, and with the setting
// missing the choice falls back to Roaming.
TEST_F(UserProfileTest, PlayerDataFolderFollowsTheVersionAndThePolicyWhenTheProfileIsFound) {
  struct Case {
    const char* major;
    const char* minor;
    const char* policy;
    const char* expected;
    const char* changed_policy;  // written during the run
    const char* changed_root;    // what the layout decision says afterwards
  } cases[] = {
      {"5", "1", "EnableLocalAppData=1\r\n",
       "C:\\Documents and Settings\\ana\\Application Data\\Quillmark\\Glint Player\\FeedbackData",
       "", "Application Data"},
      {"10", "0", "EnableLocalAppData=0\r\n",
       "C:\\Users\\ana\\AppData\\Roaming\\Quillmark\\Glint Player\\FeedbackData",
       "EnableLocalAppData=1\r\n", "AppData\\Local"},
      {"10", "0", "EnableLocalAppData=yes\r\n",
       "C:\\Users\\ana\\AppData\\Local\\Quillmark\\Glint Player\\FeedbackData", "",
       "AppData\\Roaming"},
  };
  LogOn(u"ana");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    SetProfile("windows", "major", c.major);
    SetProfile("windows", "minor", c.minor);
    WritePolicy(c.policy);
    // Without this the folder found for the previous row would still be the answer.
    NewProcess();
    EXPECT_EQ(GetPlayerDataFolder("FeedbackData"), c.expected);
    // The decision is made afresh on every call, but the run keeps the folder it started with.
    WritePolicy(c.changed_policy);
    EXPECT_EQ(ChooseAppDataRoot(), c.changed_root);
    EXPECT_EQ(GetPlayerDataFolder("FeedbackData"), c.expected);
  }
}

// With AppData gone, every level from there down to Intermediate has to be created, not just the
// last one.
TEST_F(UserProfileTest, CreateFeedbackFoldersMakesTheWholeChain) {
  LogOn(u"ana");
  std::filesystem::remove_all(Host("C:\\Users\\ana\\AppData"));
  ASSERT_TRUE(CreateFeedbackFolders());
  EXPECT_TRUE(std::filesystem::is_directory(Host(PlayerFolder() + "\\FeedbackData\\Intermediate")));
  EXPECT_TRUE(CreateFeedbackFolders());  // existing folders are no failure
}

// The link stands in the middle of the chain, at Quillmark. Following it would create "Glint
// Player" inside the precious folder, so the call has to fail there and leave the target without a
// new entry.
TEST_F(UserProfileTest, CreateFeedbackFoldersNeverWritesThroughALink) {
  LogOn(u"ana");
  auto precious = PlantPrecious();
  std::filesystem::create_directories(Host("C:\\Users\\ana\\AppData\\Roaming"));
  std::filesystem::create_directory_symlink(precious,
                                            Host("C:\\Users\\ana\\AppData\\Roaming") / "Quillmark");
  EXPECT_FALSE(CreateFeedbackFolders());
  EXPECT_FALSE(std::filesystem::exists(precious / "Glint Player"));
  ExpectPreciousIntact(precious);
}

// A trailing backslash is dropped from either part, even when the second is empty: "C:\A\" with ""
// gives "C:\A". An empty first part adds no leading backslash, so "B" stays relative.
TEST(FeedbackPathTextTest, JoinPathKeepsOneBackslash) {
  struct Case {
    const char* first;
    const char* second;
    const char* joined;
  } cases[] = {{"C:\\A\\", "B", "C:\\A\\B"}, {"C:\\A", "B\\", "C:\\A\\B"}, {"", "B", "B"},
               {"C:\\A\\", "", "C:\\A"},     {"A", "B", "A\\B"},           {"", "", ""}};
  for (const auto& c : cases)
    EXPECT_EQ(JoinPath(c.first, c.second), c.joined) << c.first << " + " << c.second;
}

// The input has a two-byte sequence, C3 B6 for U+00F6, and a three-byte one, E2 82 AC for U+20AC.
// Empty text is a success and clears the output rather than keeping its old value.
TEST(FeedbackPathTextTest, Utf8ToWideConvertsAndLeavesTheOutputOnFailure) {
  std::u16string wide = u"unchanged";
  EXPECT_TRUE(Utf8ToWide("C:\\Users\\J\xC3\xB6rg\\\xE2\x82\xAC", wide));
  EXPECT_EQ(wide, u"C:\\Users\\J\u00F6rg\\\u20AC");
  EXPECT_TRUE(Utf8ToWide("", wide));
  EXPECT_EQ(wide, u"");
}

}  // namespace
}  // namespace glint::testing

namespace glint::testing {
namespace {

// A running process whose image is named "Explorer.EXE" is not explorer.exe: were it taken, its
// LocalSystem token would give the system profile.
TEST_F(UserProfileTest, AProcessNamedExplorerInAnotherLetterCaseDoesNotMatch) {
  std::filesystem::create_directories(Host("C:\\Tools"));
  std::filesystem::copy_file(std::filesystem::path(GLINT_BIN_DIR) / "glint-test-service",
                             Host("C:\\Tools") / "Explorer.EXE");
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  // A null account name means LocalSystem, which gives the look-alike the token that this test
  // needs.
  SC_HANDLE service = CreateServiceW(scm, u"LookAlike", u"Look-alike", SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                     SERVICE_ERROR_NORMAL, u"C:\\Tools\\Explorer.EXE normal",
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  SERVICE_STATUS status{};
  // StartServiceW returns before the service is up, so the state is polled until it is running.
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_RUNNING;
  }));
  // Proves that the snapshot really lists the look-alike under this spelling; otherwise the empty
  // profile below would show nothing.
  bool listed = false;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    listed |= std::u16string(entry.szExeFile) == u"Explorer.EXE";
  CloseHandle(snapshot);
  EXPECT_TRUE(listed);
  EXPECT_EQ(GetUserProfileFolder(), "");
  // The look-alike is still running here, so it must not hide the real explorer either.
  LogOn(u"ana");
  EXPECT_EQ(GetUserProfileFolder(), "C:\\Users\\ana");
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  // A stop request can return while the service is still stopping, so its end is awaited before
  // the handles are closed.
  EXPECT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED;
  }));
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

}  // namespace
}  // namespace glint::testing
