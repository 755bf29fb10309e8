// The receiver's bounds and failure paths: per connection, per day, 63 connections at once, and
// failing Winsock, file and port-file calls through the fault plan.
#include <gtest/gtest.h>

#include "platform/machine/fault_plan.h"
#include "tests/feedback_receiver/receiver_fixture.h"

namespace glint::testing {
namespace {

using machine::AddFault;
using machine::FaultEntry;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST_F(ReceiverTest, SeventyPlayersAtOnceAreServedSixtyThreeAtATime) {
  StartReceiver();
  StartPlayer({"--connections", "70", "--sessions", "2", "--hold-until", "C:\\release"});
  // The 63 the set can serve stay open; the other 7 are closed at once, not left waiting.
  ASSERT_TRUE(WaitUntil(
      [&] { return FilesIn(TodayFolder()).size() == 63 && receiver().RefusedConnections() == 7; }));
  WriteHostFile(HostPath(u"C:\\release"), "");
  ProgramRun run = JoinPlayer();
  EXPECT_TRUE(Contains(run.output, "70 connections, 63 served, 7 closed by the receiver"))
      << run.output;
  EXPECT_EQ(FilesIn(TodayFolder()).size(), 63u);

  // The receiver is unharmed: the slots are free again.
  run = RunPlayer({"--connections", "10"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(FilesIn(TodayFolder()).size(), 73u);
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
