// The sender cycle on the scaled clock: after each two-hour sleep the service re-checks
// participation; withdrawn consent deletes the tree and the port file and stops the service,
// while a policy file that cannot be read at that moment decides nothing.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

class FeedbackSenderCycleTest : public FeedbackServiceTest {
 protected:
  void Serve() {
    ThresholdHost("ThresholdValue=10000").AllowAnyRequests();
    LogOn(u"ana");
    InstallWithTicket(10000);
    ASSERT_TRUE(
        WaitUntil([&] { return std::filesystem::exists(FeedbackTree() / "Intermediate"); }));
    WriteHostFile(FeedbackTree() / "FeedbackData2024-01-01-1.txt", "summary");
    // The receiver publishes its port once it listens.
    ASSERT_TRUE(
        WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
  }
  void WithdrawConsent() {
    std::string text = Policy();
    text.replace(text.find("AnalyticsUserChoice=1"), 21, "AnalyticsUserChoice=0");
    WritePolicy(text);
  }
};

TEST_F(FeedbackSenderCycleTest, WithdrawnConsentEndsTheServiceAtTheNextRecheck) {
  Serve();
  ASSERT_TRUE(machine::SetClockScale(3600));  // two hours in two seconds
  WithdrawConsent();
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
  EXPECT_FALSE(std::filesystem::exists(PortFile()));
}

TEST_F(FeedbackSenderCycleTest, AnUnreadablePolicyFileAtARecheckDecidesNothing) {
  Serve();
  // Every read of the policy file by the service fails as if another process held it without
  // sharing, for two re-checks.
  ASSERT_TRUE(machine::AddFault(
      {"CreateFileW", ERROR_SHARING_VIOLATION, 0, 4, "GlintPlayerFeedbackService", "mms.cfg"}));
  WithdrawConsent();  // would end participation, were it read
  ASSERT_TRUE(machine::SetClockScale(3600));
  ASSERT_TRUE(WaitUntil([] { return machine::ReadFaultPlan().empty(); }));
  // The second unreadable re-check has just ended; the next one is two emulated hours away.
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_TRUE(std::filesystem::exists(FeedbackTree() / "FeedbackData2024-01-01-1.txt"));
  // Once it reads again, the withdrawal counts.
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
}

TEST_F(FeedbackSenderCycleTest, AThresholdBelowTheTicketAtARecheckEndsParticipation) {
  Serve();
  host_->AddFile(kThresholdPath, "ThresholdValue=9999");
  ASSERT_TRUE(machine::SetClockScale(3600));
  EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
}

}  // namespace
}  // namespace glint::testing
