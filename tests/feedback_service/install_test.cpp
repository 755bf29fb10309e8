// "-install" and "-uninstall" of the real program: registration, consent and ticket in the
// policy file, the service started, data of every profile removed, and nothing at all changed by
// "-uninstall" when the service is not installed.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

using FeedbackInstallTest = FeedbackServiceTest;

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

}  // namespace
}  // namespace glint::testing
