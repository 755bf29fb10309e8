// The sender cycle on the scaled clock: after each two-hour sleep the service re-checks
// participation; withdrawn consent deletes the tree and the port file and stops the service,
// while a policy file that cannot be read at that moment decides nothing.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/sessions.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

class FeedbackSenderCycleTest : public FeedbackServiceTest {
 protected:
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

// At a re-check: any answer decides; a negative value or a body that is not a threshold file
// ends participation (data deleted, service stopped); a series without an answer changes
// nothing and the next re-check asks again.
TEST_F(FeedbackSenderCycleTest, ThresholdAnswersAtARecheck) {
  for (const auto& c : kThresholdAnswers) {
    SCOPED_TRACE(c.name);
    Serve();
    std::size_t asked = host_->Requests().size();
    host_->AddFile(kThresholdPath, c.body);
    if (*c.status != '\0')
      host_->AddRule(kThresholdPath, "status", c.status);
    ASSERT_TRUE(machine::SetClockScale(3600));
    if (c.ends) {
      EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
      EXPECT_FALSE(std::filesystem::exists(FeedbackTree()));
    } else {
      // Two re-checks of four tries each, neither answered.
      EXPECT_TRUE(WaitUntil([&] { return host_->Requests().size() >= asked + 8; }));
      EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
      EXPECT_TRUE(std::filesystem::exists(FeedbackTree() / "FeedbackData2024-01-01-1.txt"));
      ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
      EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    }
    ASSERT_TRUE(machine::SetClockScale(100));
    host_->Stop();
    host_.reset();
    ASSERT_TRUE(machine::LogOffUser(u"ana"));
  }
}

}  // namespace
}  // namespace glint::testing
