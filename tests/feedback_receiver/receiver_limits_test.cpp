// The receiver's bounds and failure paths: per connection, per day, 63 connections at once, and
// failing Winsock, file and port-file calls through the fault plan.
#include <gtest/gtest.h>

#include <thread>

#include "platform/machine/fault_plan.h"
#include "tests/feedback_receiver/receiver_fixture.h"

namespace glint::testing {
namespace {

using machine::AddFault;
using machine::FaultEntry;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// 63 connections fill every slot; each further connection closes the one idle longest, whose
// bytes stay as a complete file, so newcomers are served and nothing that arrived is lost.
TEST_F(ReceiverTest, NewConnectionsCloseTheIdlestWhenEverySlotIsTaken) {
  StartReceiver();
  const std::string payload = MakeRawFile("session", 3000, 7);
  StartPlayer({"--connections", "63", "--raw", RawFilePath("session").string(), "--hold-until",
               "C:\\release"});
  ASSERT_TRUE(WaitUntil([&] { return FilesIn(TodayFolder()).size() == 63; }));
  // The newcomers hold too, so that each of them needs a slot of its own.
  ProgramRun newcomers;
  std::thread newcomer([&] {
    newcomers = RunPlayer({"--connections", "7", "--sessions", "2", "--hold-until", "C:\\release"});
  });
  EXPECT_TRUE(WaitUntil([&] { return receiver().RefusedConnections() == 7; }));
  WriteHostFile(HostPath(u"C:\\release"), "");
  newcomer.join();
  EXPECT_EQ(newcomers.exit_code, 0) << newcomers.output;
  EXPECT_EQ(receiver().RefusedConnections(), 7u);
  ProgramRun holders = JoinPlayer();
  EXPECT_TRUE(Contains(holders.output, "63 connections, 56 served, 7 closed by the receiver"))
      << holders.output;
  // Every holder's file is whole, the closed ones' too.
  auto files = FilesIn(TodayFolder());
  ASSERT_EQ(files.size(), 70u);
  int whole = 0;
  for (const auto& file : files)
    whole += ReadHostFile(file) == payload ? 1 : 0;
  EXPECT_EQ(whole, 63);
}

// An attacker holding 63 idle connections and dripping one byte a second on many more cannot
// keep players out: each player's connection is served and its session stored whole.
TEST_F(ReceiverTest, IdleHoldersAndADripAttackerDoNotLockPlayersOut) {
  StartReceiver();
  MakeRawFile("drip", 8, 3);
  StartPlayer({"--connections", "63", "--sessions", "0", "--hold-until", "C:\\release"});
  std::thread drip([&] {
    RunPlayer({"--connections", "100", "--raw", RawFilePath("drip").string(), "--rate", "1",
               "--hold-until", "C:\\release"});
  });
  // A connection is closed for another only while all 63 slots are taken, and holders never let
  // go of a slot: from the first such close on, every slot stays taken. Forty closes show the
  // drip under way (its connections arrive more slowly than the listen backlog takes them).
  EXPECT_TRUE(WaitUntil([&] { return receiver().RefusedConnections() >= 40; }));
  for (int i = 0; i < 5; ++i) {
    ProgramRun player = RunPlayer({"--sessions", "3"});
    EXPECT_EQ(player.exit_code, 0) << player.output;
  }
  WriteHostFile(HostPath(u"C:\\release"), "");
  drip.join();
  (void)JoinPlayer();
  StopReceiver();
  // Five players' sessions, whole; the idle holders left no file.
  int sessions = 0;
  for (const auto& file : FilesIn(TodayFolder())) {
    if (ReadHostFile(file).size() > 8)
      ++sessions;
  }
  EXPECT_EQ(sessions, 5);
}

// A connection that sends nothing leaves no file and does not count toward the day's file cap:
// a loop of empty connections cannot refuse players until midnight.
TEST_F(ReceiverTest, EmptyConnectionsLeaveNoFileAndDoNotFillTheDay) {
  StartReceiver({5253120, 1u << 30, 10});
  for (int round = 0; round < 5; ++round) {
    ProgramRun empty = RunPlayer({"--connections", "20", "--sessions", "0"});
    EXPECT_EQ(empty.exit_code, 0) << empty.output;
  }
  EXPECT_TRUE(FilesIn(TodayFolder()).empty());
  ProgramRun player = RunPlayer({"--sessions", "2"});
  EXPECT_EQ(player.exit_code, 0) << player.output;
  EXPECT_EQ(FilesIn(TodayFolder()).size(), 1u);
}

// A connection whose bytes would pass the largest file processing accepts is closed and its file
// removed; the receiver goes on.
TEST_F(ReceiverTest, ConnectionPastTheSizeCapIsClosedAndItsFileRemoved) {
  StartReceiver();
  ::testing::internal::CaptureStdout();
  ProgramRun run = RunPlayer({"--sessions", "100", "--size", std::to_string(10 * 1024 * 1024)});
  std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(Contains(run.output, "1 served")) << run.output;
  EXPECT_TRUE(Contains(said, "sent more than 5253120 bytes; removing")) << said;
  EXPECT_TRUE(FilesIn(TodayFolder()).empty());

  run = RunPlayer({"--sessions", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(FilesIn(TodayFolder()).size(), 1u);
}

// Once today's folder holds the day's share of files or bytes, further connections are closed at
// once (the files already there count, so a restart does not reset the day).
TEST_F(ReceiverTest, FullDayClosesFurtherConnections) {
  struct Case {
    const char* name;
    ReceiverLimits limits;
    int served;
  } cases[] = {
      {"files", {5253120, 1u << 30, 3}, 3},
      {"bytes", {5253120, 250000, 4096}, 3},  // three 100,000-byte files pass 250,000
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string folder = TodayFolder();
    for (const auto& file : FilesIn(folder))
      std::filesystem::remove(file);
    MakeRawFile("raw", 100000, 4);
    StartReceiver(c.limits);
    for (int i = 0; i < c.served - 1; ++i)
      EXPECT_EQ(RunPlayer({"--raw", RawFilePath("raw").string()}).exit_code, 0);
    StopReceiver();
    StartReceiver(c.limits);  // counts what the folder already holds
    EXPECT_EQ(RunPlayer({"--raw", RawFilePath("raw").string()}).exit_code, 0);
    ::testing::internal::CaptureStdout();
    RunPlayer({"--raw", RawFilePath("raw").string()});
    std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Contains(said, "Today's intermediate folder is full; closing")) << said;
    EXPECT_EQ(FilesIn(folder).size(), static_cast<std::size_t>(c.served));
    StopReceiver();
  }
}

TEST_F(ReceiverTest, FileThatCannotBeCreatedDropsTheBytesButServesTheConnection) {
  ASSERT_TRUE(AddFault(FaultEntry{"CreateFileW", 5, 0, 1, "", "Intermediate"}));
  StartReceiver();
  ::testing::internal::CaptureStdout();
  ProgramRun first = RunPlayer({"--sessions", "3"});
  std::string said = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(first.exit_code, 0) << first.output;
  EXPECT_TRUE(
      Contains(said, "Successfully connected to a socket. Couldn't create log file at C:\\"))
      << said;
  EXPECT_TRUE(FilesIn(TodayFolder()).empty());
  EXPECT_EQ(RunPlayer({"--sessions", "3"}).exit_code, 0);
  EXPECT_EQ(FilesIn(TodayFolder()).size(), 1u);
}

// A failed accept or wait is reported and the loop goes on: the player is served on the next pass.
TEST_F(ReceiverTest, FailedAcceptOrWaitIsReportedAndTheLoopGoesOn) {
  struct Case {
    const char* call;
    DWORD error;
    const char* message;
  } cases[] = {{"accept", 10055, "Unable to get a valid socket for client\n"},
               {"select", 10050, "Waiting for connections failed: 10050\n"}};
  StartReceiver();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    auto before = FilesIn(TodayFolder()).size();
    ASSERT_TRUE(AddFault(FaultEntry{c.call, c.error, 0, 1, "", ""}));
    ::testing::internal::CaptureStdout();
    ProgramRun run = RunPlayer({"--sessions", "2"});
    std::string said = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(Contains(said, c.message)) << said;
    EXPECT_EQ(FilesIn(TodayFolder()).size(), before + 1);
  }
}

// Without a listening socket the receiver returns at once and publishes no port; the rest of the
// service goes on without it.
TEST_F(ReceiverTest, ListenerThatCannotBeSetUpEndsTheReceiverWithoutPortFile) {
  struct Case {
    const char* call;
    DWORD error;
  } cases[] = {{"WSAStartup", 10091},
               {"socket", 10024},
               {"bind", 10048},
               {"getsockname", 10022},
               {"listen", 10055}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ASSERT_TRUE(machine::ClearFaults());
    ASSERT_TRUE(AddFault(FaultEntry{c.call, c.error, 0, 1, "", ""}));
    bool wrote_port_file = false;
    GPFeedbackServiceDataReceiver receiver([] { return std::string(); },
                                           [&](std::uint16_t) { return wrote_port_file = true; });
    if (std::string(c.call) == "WSAStartup") {
      // A process starts Winsock once; a failed start stays failed, so it needs a process of
      // its own.
      ProgramOptions options;
      options.machine = machine_root();
      options.deadline = std::chrono::seconds(30);
      ProgramRun run = RunBuiltProgram(BuiltProgram("glint-receiver-host"), {kUser}, options);
      EXPECT_EQ(run.exit_code, 0) << run.output;
      EXPECT_TRUE(Contains(run.output, "Unable to get a valid socket from the system"))
          << run.output;
      EXPECT_TRUE(Contains(run.output, "receiver ended")) << run.output;
      continue;
    }
    EXPECT_FALSE(receiver.Run());
    EXPECT_FALSE(wrote_port_file);
  }
  EXPECT_FALSE(std::filesystem::exists(PortFileHostPath()));
}

TEST_F(ReceiverTest, PortFileThatCannotBeWrittenEndsTheProcessWithStatusOne) {
  ASSERT_TRUE(
      AddFault(FaultEntry{"CreateFileW", 5, 0, 1, "GlintPlayerFeedbackService", ".feedback.cfg"}));
  ProgramOptions options;
  options.machine = machine_root();
  ProgramRun run = RunBuiltProgram(BuiltProgram("glint-receiver-host"), {kUser}, options);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_FALSE(Contains(run.output, "receiver ended")) << run.output;
  EXPECT_FALSE(std::filesystem::exists(PortFileHostPath()));
}

}  // namespace
}  // namespace glint::testing
