// A processing pass ended at each of its steps, as a crash or a kill at that instant would end
// it (the fault plan ends a forked pass there): the next pass finishes or repeats it, and every
// session counts exactly once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "common/wide_text.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/summary_text.h"
#include "platform/machine/fault_plan.h"
#include "tests/feedback_analytics/analytics_machine.h"
#include "tests/feedback_analytics/streams/record_stream.h"

namespace {

using analytics_streams::RecordStream;

std::string Sessions(const std::string& agent, int count) {
  RecordStream stream;
  for (int i = 0; i < count; ++i)
    stream.Record(".analytics.useragent", agent).Record(".analytics.glm.version", 10).Session();
  return stream.bytes();
}

class PassCrashTest : public AnalyticsMachineTest {
 protected:
  // Sessions per user agent over every summary in the folder.
  std::map<std::string, int> CountedSessions() {
    std::map<std::string, int> counted;
    for (const std::string& name : FolderNames()) {
      if (name.rfind("FeedbackData", 0) != 0)
        continue;
      TraceBuffer trace(TraceSink{});
      ParsedSummary summary = ParseDailySummary(ReadSummary(name), trace);
      EXPECT_EQ(summary.state, SummaryState::kUnsent) << name;
      counted[summary.key.user_agent] += summary.entry.counts[GlmVersionSlot(10)];
    }
    return counted;
  }
  // Runs one pass in a child process that the plan ends at `step`; returns its exit status.
  int PassEndedAt(const char* step) {
    glint::machine::FaultEntry fault;
    fault.name = step;
    fault.error = 9;
    EXPECT_TRUE(glint::machine::AddFault(fault));
    pid_t child = fork();
    if (child == 0) {
      FeedbackAnalytics analytics(Environment());
      analytics.ProcessIntermediateFolder();
      _exit(0);
    }
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(glint::machine::ClearFaults());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST_F(PassCrashTest, APassEndedAtAnyStepCountsEverySessionOnce) {
  for (const char* step : {"step:FileDecoding", "step:SummariesWritten", "step:JournalWritten",
                           "step:SummariesPlaced", "step:IntermediatesDeleted"}) {
    SCOPED_TRACE(step);
    for (const std::string& name : FolderNames())
      ASSERT_TRUE(std::filesystem::remove(HostPath(Utf8ToWide(kFolder + "\\" + name))));
    std::string a = PutIntermediate("a", Sessions("Browser A", 3));
    std::string b = PutIntermediate("b", Sessions("Browser B", 2));

    EXPECT_EQ(PassEndedAt(step), 9);
    FeedbackAnalytics analytics(Environment());
    analytics.ProcessIntermediateFolder();
    analytics.ProcessIntermediateFolder();  // and a further pass changes nothing

    EXPECT_EQ(CountedSessions(), (std::map<std::string, int>{{"Browser A", 3}, {"Browser B", 2}}));
    EXPECT_FALSE(Exists(a) || Exists(b));
    for (const std::string& name : FolderNames())
      EXPECT_EQ(name.rfind("FeedbackData", 0), 0u) << name << " left behind";
  }
}

}  // namespace
