// The body's start sequence through the real service: waiting for a user, the opt-out and
// consent checks before any network request, the ticket against the fetched threshold, and stop
// requests while it waits.
#include <gtest/gtest.h>

#include "feedback/runtime/participation.h"
#include "platform/machine/clock.h"
#include "platform/machine/sessions.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

using FeedbackParticipationTest = FeedbackServiceTest;

TEST_F(FeedbackParticipationTest, StopWhileNobodyIsLoggedOn) {
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
}

TEST_F(FeedbackParticipationTest, OptOutOrNoConsentStopsOnceAUserIsThereWithoutARequest) {
  struct Case {
    const char* extra;
  } cases[] = {{"DisableAnalytics=1\r\n"}, {"AnalyticsUserChoice=no\r\n"}};
  ThresholdHost("ThresholdValue=10000");  // strict: no request may reach it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    WritePolicy("");
    ASSERT_EQ(Run("-install").exit_code, 0);
    WritePolicy(Policy() + c.extra);
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    WriteHostFile(FeedbackTree() / "FeedbackData2024-01-01-1.txt", "summary");
    LogOn(u"ana");
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));  // a readable refusal deletes
    ASSERT_TRUE(machine::LogOffUser(u"ana"));
  }
}

TEST_F(FeedbackParticipationTest, TicketEqualToTheThresholdTakesPartOneAboveDoesNot) {
  ThresholdHost("ThresholdValue=500").AllowAnyRequests();
  LogOn(u"ana");
  InstallWithTicket(500);
  EXPECT_TRUE(WaitUntil([&] { return std::filesystem::exists(FeedbackTree() / "Intermediate"); }));
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  // The receiver publishes its port; the port file goes when the service stops.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(PortFile()); }));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(PortFile()));
  WriteHostFile(FeedbackTree() / "FeedbackData2024-01-01-1.txt", "summary");
  std::string text = Policy();
  text.replace(text.find("AnalyticsThrottleValue=500"), 26, "AnalyticsThrottleValue=501");
  WritePolicy(text);
  ASSERT_EQ(Run("").exit_code, 0);
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
  EXPECT_FALSE(host_->Requests().empty());
}

// At start: an answer that refuses ends the start with the data deleted; without an answer the
// start keeps asking and deletes nothing.
TEST_F(FeedbackParticipationTest, ThresholdAnswersAtStart) {
  auto& host = ThresholdHost("ThresholdValue=10000");
  host.AllowAnyRequests();
  for (const auto& c : kThresholdAnswers) {
    SCOPED_TRACE(c.name);
    host.AddFile(kThresholdPath, c.body);
    if (*c.status != '\0')
      host.AddRule(kThresholdPath, "status", c.status);
    std::size_t asked = host.Requests().size();
    ASSERT_EQ(Run("-install").exit_code, 0);
    ASSERT_TRUE(
        WaitUntil([&] { return State() == SERVICE_RUNNING || State() == SERVICE_STOPPED; }));
    WriteHostFile(FeedbackTree() / "FeedbackData2024-01-01-1.txt", "summary");
    LogOn(u"ana");
    if (c.ends) {
      EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
      EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
    } else {
      // Two series of tries: still waiting, nothing deleted.
      ASSERT_TRUE(machine::SetClockScale(3600));
      EXPECT_TRUE(WaitUntil([&] { return host.Requests().size() >= asked + 8; }));
      EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_TRUE(std::filesystem::exists(FeedbackTree() / "FeedbackData2024-01-01-1.txt"));
      EXPECT_FALSE(std::filesystem::exists(FeedbackTree() / "Intermediate"));
      ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
      EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
      ASSERT_TRUE(machine::SetClockScale(100));
    }
    EXPECT_GT(host.Requests().size(), asked);
    ASSERT_TRUE(machine::LogOffUser(u"ana"));
  }
}

TEST_F(FeedbackParticipationTest, UnreachableThresholdHostKeepsPollingUntilStopped) {
  LogOn(u"ana");
  InstallWithTicket(1);
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
}

TEST(ThresholdBodyTest, OnlyTheExpectedFormGivesAValue) {
  struct Case {
    const char* body;
    int value;
  } cases[] = {{"ThresholdValue=500", 500},
               {"ThresholdValue=  \t42\r\n", 42},
               {"ThresholdValue=12abc", 12},
               {"ThresholdValue=abc", -1},
               {"ThresholdValue 500", -1},
               {"Threshold=500", -1},
               {" ThresholdValue=500", -1},
               {"", -1},
               {"ThresholdValue=-3", -3},
               {"ThresholdValueX=7=8", 7},
               // Saturated at the 32-bit limits as strtol does on a 32-bit program, never cut
               // (4294967297 would be 1 in the low 32 bits).
               {"ThresholdValue=4294967297", 2147483647},
               {"ThresholdValue=-4294967297", -2147483647 - 1}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseThresholdBody(c.body), c.value) << c.body;
}

}  // namespace
}  // namespace glint::testing

namespace glint::testing {
namespace {

// At a system shutdown the service, which accepts shutdown (not pre-shutdown), gets the
// shutdown control and stops as on a stop request; while it runs it is in the process snapshot.
TEST_F(FeedbackParticipationTest, SystemShutdownStopsTheService) {
  ASSERT_EQ(Run("-install").exit_code, 0);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  bool listed = false;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
    listed |= std::u16string(entry.szExeFile) == u"GlintPlayerFeedbackService";
  CloseHandle(snapshot);
  EXPECT_TRUE(listed);
  EXPECT_EQ(platform::SendSystemShutdownControls(), 1);
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
}

}  // namespace
}  // namespace glint::testing
