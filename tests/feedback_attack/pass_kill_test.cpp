// The service's process ends in the middle of its processing passes, as a crash or a kill would
// end it, and is started again: every session the players sent is uploaded exactly once. First
// the fault plan ends it at each named step of a pass; then the test kills it at random instants
// between the start of a run and the end of that run's first pass, which takes the day before.
// The seed of those instants is fixed and printed; GLINT_KILL_SEED replaces it to replay
// another run.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <thread>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "tests/feedback_attack/attack_fixture.h"
#include "tests/feedback_service/report_totals.h"

namespace glint::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kDayNs = 86400LL * 1000000000;
constexpr const char* kCanvas = "glint.display::Canvas";
// Two emulated hours in two seconds: upload retries are short, and the passes that count are
// the first passes of new runs, which the test starts after a change of day.
constexpr double kScale = 3600;
constexpr int kConnections = 20;
constexpr int kSessions = 2;
constexpr int kRecords = 3;
constexpr auto kKillingTime = 3s;
// Summaries that wait unsent are removed by retention after seven days; each round of killing
// moves the clock a day, so the unsent ones must be uploaded within six (one more day goes to
// measuring how long a pass takes).
constexpr int kMostKillRounds = 4;

class FeedbackPassKillTest : public FeedbackAttackTest {
 protected:
  // One day of sessions: every connection sends kSessions sessions with kRecords Canvas records
  // each and the round's log text.
  void PlayRound() {
    ++rounds_;
    ProgramRun run = Play({"--connections", std::to_string(kConnections), "--sessions",
                           std::to_string(kSessions), "--records", std::to_string(kRecords),
                           "--api", kCanvas, "--log", RoundLog(rounds_)});
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }
  static std::string RoundLog(int round) { return "round " + std::to_string(round); }
  // After a restart the first pass finishes or repeats what the ended one left; the next end is
  // only dealt once it has (a file whose decoding ends the service twice in a row is dropped on
  // purpose, so two ends in the same decoding would lose it by design).
  void RestartAndSettle() {
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    ASSERT_NO_FATAL_FAILURE(Restart());
    ASSERT_TRUE(WaitUntil([&] { return IntermediateFiles(true).empty() && Leftovers().empty(); }))
        << IntermediateFiles(true).size() << " past files, " << Leftovers().size() << " leftovers";
  }
  // A clean stop; returns how many uploads the collection host has seen by then.
  std::size_t StopCleanly() {
    EXPECT_TRUE(SendControl(SERVICE_CONTROL_STOP));
    EXPECT_TRUE(WaitForState(SERVICE_STOPPED));
    return Reports().size();
  }
  // Ends the run, lets the day change and starts a new run, whose first pass takes the day's
  // sessions. While uploads are accepted, the run is let send every summary before it is
  // stopped, so that each run's uploads are all in before the next run's kills begin.
  // `step`, when given, is where the fault plan ends the new run.
  void NextDayInNewRun(bool uploads_accepted, const char* step = nullptr) {
    if (uploads_accepted) {
      ASSERT_TRUE(WaitUntil([&] {
        auto summaries = Summaries();
        return std::all_of(summaries.begin(), summaries.end(), [&](auto& s) { return IsSent(s); });
      }));
    }
    (void)StopCleanly();
    if (step != nullptr) {
      machine::FaultEntry fault;
      fault.name = step;
      fault.error = 9;
      fault.process = "GlintPlayerFeedbackService";
      ASSERT_TRUE(machine::AddFault(fault));
    }
    ASSERT_TRUE(machine::AdvanceClock(kDayNs));
    ASSERT_EQ(Run("").exit_code, 0);
    if (step == nullptr) {
      ASSERT_TRUE(WaitUntil([&] { return ServicePid() != 0; }));
    }
  }
  static unsigned Seed() {
    const char* given = std::getenv("GLINT_KILL_SEED");
    return given != nullptr ? static_cast<unsigned>(std::strtoul(given, nullptr, 10)) : 1218u;
  }

  int rounds_ = 0;
};

TEST_F(FeedbackPassKillTest, EndedAtAnyInstantOfItsPassesItUploadsEverySessionOnce) {
  ServeWithCollection();
  ASSERT_TRUE(machine::SetClockScale(kScale));

  // Ended by the fault plan at each step of a pass; uploads are accepted meanwhile (the process
  // never ends while it uploads).
  for (const char* step : {"step:FileDecoding", "step:SummariesWritten", "step:JournalWritten",
                           "step:SummariesPlaced", "step:IntermediatesDeleted"}) {
    SCOPED_TRACE(step);
    ASSERT_NO_FATAL_FAILURE(PlayRound());
    ASSERT_NO_FATAL_FAILURE(NextDayInNewRun(true, step));
    ASSERT_TRUE(WaitUntil([] { return machine::ReadFaultPlan().empty(); }));
    ASSERT_NO_FATAL_FAILURE(RestartAndSettle());
  }

  // Killed at random instants of a run's start and first pass. The collection host is away
  // meanwhile, so that a kill between an accepted upload and its marking (which sends that
  // summary again, as it must) cannot count; what the passes counted is uploaded after the last
  // kill, to a host that records only accepted uploads.
  ASSERT_TRUE(WaitUntil([&] { return AllSent(); }));
  (void)StopCleanly();
  std::vector<RecordedRequest> accepted = Reports();
  collection_->Stop();
  ASSERT_NO_FATAL_FAILURE(Restart());
  // The kills fall between a run's start and the end of its first pass, a span measured here
  // on a run that is left alone.
  ASSERT_NO_FATAL_FAILURE(PlayRound());
  ASSERT_NO_FATAL_FAILURE(NextDayInNewRun(false));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] { return IntermediateFiles(true).empty() && Leftovers().empty(); }));
  const auto span = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  const unsigned seed = Seed();
  // Flushed at once: a test host started later is forked from this process, buffer and all.
  std::cout << "kill instants within " << span.count() << " ms of a start, seeded with " << seed
            << " (GLINT_KILL_SEED=" << seed << " replays them)" << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> instant_ms(0, span.count());
  int kills = 0;
  const auto end = std::chrono::steady_clock::now() + kKillingTime;
  while (kills < kMostKillRounds && std::chrono::steady_clock::now() < end) {
    SCOPED_TRACE("kill " + std::to_string(kills + 1) + " of seed " + std::to_string(seed));
    ASSERT_NO_FATAL_FAILURE(PlayRound());
    ASSERT_NO_FATAL_FAILURE(NextDayInNewRun(false));
    const DWORD pid = ServicePid();
    ASSERT_NE(pid, 0u);
    // The attack's instant, not a wait for something to happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(instant_ms(random)));
    // Should the run have ended by itself meanwhile, its number is not reused so soon.
    (void)::kill(static_cast<pid_t>(pid), SIGKILL);
    ++kills;
    ASSERT_NO_FATAL_FAILURE(RestartAndSettle());
  }
  std::cout << kills << " kills at random instants" << std::endl;
  (void)StopCleanly();
  collection_ = std::make_unique<TestHost>(TestHostOptions{{GLINT_FEEDBACK_COLLECTION_HOST}});
  collection_->AllowAnyRequests();
  ASSERT_TRUE(collection_->Start());
  ASSERT_NO_FATAL_FAILURE(Restart());
  ASSERT_TRUE(WaitUntil([&] { return AllSent(); }, 60s));

  ReportTotals totals;
  for (const RecordedRequest& report : accepted)
    (void)AddDocument(report.body, totals);
  for (const RecordedRequest& report : Reports())
    (void)AddDocument(report.body, totals);
  const long sessions_per_round = kConnections * kSessions;
  for (int round = 1; round <= rounds_; ++round)
    EXPECT_EQ(totals.logs[RoundLog(round)], sessions_per_round) << RoundLog(round);
  EXPECT_EQ(totals.items[ApiCode(kCanvas)], rounds_ * sessions_per_round * kRecords);
  EXPECT_GE(kills, 1);
  EXPECT_TRUE(IntermediateFiles(true).empty());
  EXPECT_TRUE(Leftovers().empty());
}

}  // namespace
}  // namespace glint::testing
