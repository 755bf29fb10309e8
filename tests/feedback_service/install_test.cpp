// "-install" and "-uninstall" of the real program: registration, consent and ticket in the
// policy file, the service started, data of every profile removed, and nothing at all changed by
// "-uninstall" when the service is not installed.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

class FeedbackInstallTest : public FeedbackServiceTest {
 protected:
  // The running service's process, opened as any program may (null when it has none).
  HANDLE OpenServiceProcess() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, u"TesselGlintPlayerFeedbackSvc", SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    BOOL ok = QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                   reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return ok ? OpenProcess(SYNCHRONIZE, FALSE, status.dwProcessId) : nullptr;
  }
  // A ProfileList entry as Windows keeps one.
  void RegisterProfile(const std::u16string& sid, const std::u16string& image_path) {
    std::u16string key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + sid;
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                              nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(handle, u"ProfileImagePath", 0, REG_EXPAND_SZ,
                             reinterpret_cast<const BYTE*>(image_path.c_str()),
                             static_cast<DWORD>((image_path.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
};

int Ticket(const std::string& text) {
  return text.empty() ? -1 : std::stoi(text);
}

TEST_F(FeedbackInstallTest, InstallOnACleanMachineRegistersConsentsAndStarts) {
  EXPECT_EQ(Run("-install").exit_code, 0);
  EXPECT_EQ(RegistryNumber(u"Start"), static_cast<DWORD>(SERVICE_AUTO_START));
  EXPECT_EQ(RegistryValue(u"DisplayName"), u"Tessel Glint Player Feedback Service");
  EXPECT_EQ(RegistryValue(u"Description"),
            u"Glint Player Feedback Service sends anonymous usage data to Tessel to help improve "
            u"Glint Player.");
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_EQ(PolicyValue("AnalyticsUserChoice"), "1");
  int ticket = Ticket(PolicyValue("AnalyticsThrottleValue"));
  EXPECT_GE(ticket, 1);
  EXPECT_LE(ticket, 10000);
}

TEST_F(FeedbackInstallTest, InstallAgainStopsDeletesDataReconfiguresAndDrawsANewTicket) {
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  std::string first = PolicyValue("AnalyticsThrottleValue");
  WriteHostFile(FeedbackTree("ana") / "FeedbackData2024-01-01-1.txt", "summary");
  WriteHostFile(FeedbackTree("bo").parent_path() / ".feedback.cfg", "FeedbackServicePort=9");
  ASSERT_TRUE(machine::AdvanceClock(3600LL * 1000000000));  // another second to seed from
  EXPECT_EQ(Run("-install").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree("ana")));
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree("bo").parent_path() / ".feedback.cfg"));
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
  EXPECT_EQ(PolicyValue("AnalyticsUserChoice"), "1");
  EXPECT_NE(PolicyValue("AnalyticsThrottleValue"), first);
}

TEST_F(FeedbackInstallTest, UninstallRemovesTheServiceWithdrawsConsentAndDeletesData) {
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  WritePolicy(Policy() + "DisableAnalytics=1\r\n");
  WriteHostFile(FeedbackTree("ana") / "Intermediate" / "01-01-2024" / "x", "bytes");
  EXPECT_EQ(Run("-uninstall").exit_code, 0);
  EXPECT_TRUE(WaitUntil([&] { return State() == 0; }));  // gone once stopped
  EXPECT_EQ(PolicyValue("AnalyticsUserChoice"), "0");
  EXPECT_EQ(PolicyValue("AnalyticsThrottleValue"), "0");
  EXPECT_EQ(PolicyValue("DisableAnalytics"), "0");
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree("ana")));
}

TEST_F(FeedbackInstallTest, UninstallWithoutTheServiceChangesNothing) {
  const std::string policy = "DisableAnalytics=1\r\nAnalyticsUserChoice=1\r\n";
  WritePolicy(policy);
  WriteHostFile(FeedbackTree("ana") / "FeedbackData2024-01-01-1.txt", "summary");
  EXPECT_EQ(Run("-uninstall").exit_code, 0);
  EXPECT_EQ(Policy(), policy);
  EXPECT_TRUE(std::filesystem::exists(FeedbackTree("ana") / "FeedbackData2024-01-01-1.txt"));
}

TEST_F(FeedbackInstallTest, OtherArgumentsDoNothingAndAPlainRunAsksTheScm) {
  for (const char* argument : {"-INSTALL", "/install", "-uninstal"}) {
    ProgramRun run = Run(argument);
    EXPECT_EQ(run.exit_code, 0) << argument;
    EXPECT_EQ(State(), 0u) << argument;
  }
  EXPECT_FALSE(std::filesystem::exists(policy()));
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_EQ(Run("").exit_code, 0);
  EXPECT_TRUE(WaitForState(SERVICE_RUNNING));
}

// Without the policy folder nothing can record consent: "-install" says so on standard error
// (its exit code stays 0, as every switch's does) and the service is registered but not started.
TEST_F(FeedbackInstallTest, InstallWithoutThePolicyFolderSaysWhatItCouldNotDo) {
  std::filesystem::remove_all(glint_folder_);
  ProgramRun run = Run("-install", true);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.errors.find("could not record consent and the sampling ticket in the policy "
                            "file C:\\Windows\\SysWOW64\\Quillmk\\Glint\\mms.cfg (error 3)"),
            std::string::npos)
      << run.errors;
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_STOPPED));
}

// "-install" over a running service and "-uninstall" return only once the old service process
// has ended, not merely reported SERVICE_STOPPED.
TEST_F(FeedbackInstallTest, ReinstallAndUninstallWaitForTheServiceProcessToEnd) {
  for (const char* argument : {"-install", "-uninstall"}) {
    SCOPED_TRACE(argument);
    ASSERT_EQ(Run("-install").exit_code, 0);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    HANDLE process = OpenServiceProcess();
    ASSERT_NE(process, nullptr);
    EXPECT_EQ(Run(argument).exit_code, 0);
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);
    CloseHandle(process);
  }
}

// Every profile the machine registers loses its feedback data, also one outside C:\Users.
TEST_F(FeedbackInstallTest, InstallAndUninstallDeleteTheDataOfEveryRegisteredProfile) {
  ASSERT_EQ(Run("-install").exit_code, 0);  // both delete data only over an installed service
  for (const char* argument : {"-install", "-uninstall"}) {
    SCOPED_TRACE(argument);
    RegisterProfile(u"S-1-5-21-1-2-3-1500", u"%SystemDrive%\\Profiles\\zoe");
    std::filesystem::path tree =
        HostPath(u"C:\\Profiles\\zoe") / "AppData/Local/Quillmark/Glint Player/FeedbackData";
    WriteHostFile(tree / "FeedbackData2024-01-01-1.txt", "summary");
    EXPECT_EQ(Run(argument).exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(tree));
    EXPECT_TRUE(std::filesystem::exists(HostPath(u"C:\\Profiles\\zoe")));
  }
}

}  // namespace
}  // namespace glint::testing
