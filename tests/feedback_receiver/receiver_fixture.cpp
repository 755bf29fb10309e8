/*
 * Runs the receiver on a thread inside the test process and the player as a separate program, on a
 * second thread when the test has to act meanwhile. Both use the same user's folders on the
 * emulated machine, where the test then finds the stored files. A started receiver is stopped and
 * joined before the fixture goes away.
 */
#include "tests/feedback_receiver/receiver_fixture.h"

#include <algorithm>
#include <random>

#include "common/wide_text.h"
#include "tests/feedback_receiver/stand_in/stand_in_runtime.h"

namespace glint::testing {

void ReceiverTest::TearDown() {
  // The player is joined while the receiver still runs, so it can finish its sessions; destroying
  // a joinable thread would end the process.
  if (player_thread_.joinable())
    player_thread_.join();
  StopReceiver();
  MachineTest::TearDown();
}

void ReceiverTest::StartReceiver(ReceiverLimits limits) {
  StandInTodayFolder(kUser);  // the service creates its folders before the receiver starts
  receiver_ = std::make_unique<GPFeedbackServiceDataReceiver>(
      [] { return StandInTodayFolder(kUser); },
      [](std::uint16_t port) { return StandInWritePortFile(kUser, port); }, limits);
  receiver_thread_ = std::thread([this] { receiver_->Run(); });
  // A nonzero port shows that the receiver thread has got far enough for players to connect.
  ASSERT_TRUE(WaitUntil([this] { return receiver_->port() != 0; }));
}

void ReceiverTest::StopReceiver() {
  // Lets a test stop the receiver itself, with TearDown calling this again to no effect.
  if (!receiver_thread_.joinable())
    return;
  receiver_->RequestStop();
  receiver_thread_.join();
}

ProgramRun ReceiverTest::RunPlayer(const std::vector<std::string>& options) {
  std::vector<std::string> args = {"--user", kUser};
  args.insert(args.end(), options.begin(), options.end());
  ProgramOptions run;
  run.machine = machine_root();
  return RunBuiltProgram(BuiltProgram("glint-player"), args, run);
}

void ReceiverTest::StartPlayer(const std::vector<std::string>& options) {
  // The options are captured by copy, since the caller's vector may be gone before the thread
  // reads it.
  player_thread_ = std::thread([this, options] { player_run_ = RunPlayer(options); });
}

ProgramRun ReceiverTest::JoinPlayer() {
  // Joining first makes player_run_ complete and free of a data race. It needs an earlier
  // StartPlayer, as joining a thread that was not started throws.
  player_thread_.join();
  return player_run_;
}

std::string ReceiverTest::TodayFolder() const {
  return StandInTodayFolder(kUser);
}

std::vector<std::filesystem::path> ReceiverTest::FilesIn(const std::string& windows_folder) const {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator(HostPath(Utf8ToWide(windows_folder)), error)) {
    if (entry.is_regular_file())
      files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting lets tests compare lists and pick files by position.
  std::sort(files.begin(), files.end());
  return files;
}

std::filesystem::path ReceiverTest::PortFileHostPath() const {
  return HostPath(Utf8ToWide(StandInPlayerDataFolder(kUser) + "\\.feedback.cfg"));
}

std::filesystem::path ReceiverTest::RawFilePath(const std::string& name) const {
  return machine_root() / "raw" / name;
}

std::string ReceiverTest::MakeRawFile(const std::string& name, std::size_t size, unsigned seed) {
  // The generator's sequence is fixed by the standard, so the same seed and size give the same
  // bytes on each run.
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes)
    byte = static_cast<char>(random() & 0xFF);
  WriteHostFile(RawFilePath(name), bytes);
  return bytes;
}

}  // namespace glint::testing
