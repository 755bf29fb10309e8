// A local process crowds the real service's receiver: 63 idle connections take every slot and a
// hundred more drip a byte a second. Real players are still served, each session stored whole,
// and connections that send nothing leave no file.
#include <gtest/gtest.h>

#include <thread>

#include "tests/feedback_attack/attack_fixture.h"

namespace glint::testing {
namespace {

constexpr char kDrip[] = "drip";  // four bytes, one a second

using FeedbackCrowdedReceiverTest = FeedbackAttackTest;

TEST_F(FeedbackCrowdedReceiverTest, IdleHoldersAndADripAttackerDoNotLockPlayersOut) {
  ServeWithCollection();
  const std::filesystem::path drip = machine_root() / "drip";
  WriteHostFile(drip, kDrip);
  const std::filesystem::path release = HostPath(u"C:\\release");
  std::thread holders([&] {
    (void)Play({"--connections", "63", "--sessions", "0", "--hold-until", "C:\\release"});
  });
  std::thread dripper([&] {
    (void)Play({"--connections", "100", "--raw", drip.string(), "--rate", "1", "--hold-until",
                "C:\\release"});
  });
  // Each dripping connection has a file from its first byte on; forty of them show that the
  // drip has crowded in over the holders.
  EXPECT_TRUE(WaitUntil([&] { return IntermediateFiles().size() >= 40; }));
  for (int i = 0; i < 5; ++i) {
    ProgramRun player = Play({"--sessions", "3"});
    EXPECT_EQ(player.exit_code, 0) << player.output;
  }
  WriteHostFile(release, "");
  holders.join();
  dripper.join();
  // A loop of connections that send nothing adds no file either.
  std::size_t files = IntermediateFiles().size();
  for (int round = 0; round < 3; ++round) {
    ProgramRun empty = Play({"--connections", "20", "--sessions", "0"});
    EXPECT_EQ(empty.exit_code, 0) << empty.output;
  }
  EXPECT_EQ(IntermediateFiles().size(), files);

  int sessions = 0;
  for (const auto& file : IntermediateFiles()) {
    std::string bytes = ReadHostFile(file);
    EXPECT_FALSE(bytes.empty()) << file << ": a connection that sent nothing left a file";
    if (bytes.size() > sizeof(kDrip) - 1)
      ++sessions;
  }
  EXPECT_EQ(sessions, 5);
  EXPECT_EQ(State(), static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
}  // namespace glint::testing
