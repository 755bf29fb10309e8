// A receiver on its own thread on a fresh machine, wired to the stand-in runtime for the user
// "alice", with glint-player as the peer.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "feedback/receiver/data_receiver.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {

inline constexpr const char* kUser = "alice";

class ReceiverTest : public MachineTest {
 protected:
  void TearDown() override;

  // Starts Run on a thread and waits until the port is published.
  void StartReceiver(ReceiverLimits limits = {});
  // Asks the receiver to stop and waits for Run to return.
  void StopReceiver();
  GPFeedbackServiceDataReceiver& receiver() { return *receiver_; }

  // Runs glint-player on this machine against alice's port file, with the given options.
  ProgramRun RunPlayer(const std::vector<std::string>& options);
  // The same on a thread of its own (for players that hold their connections).
  void StartPlayer(const std::vector<std::string>& options);
  ProgramRun JoinPlayer();

  // Today's intermediate folder (Windows path) and the host paths of the files in it.
  std::string TodayFolder() const;
  std::vector<std::filesystem::path> FilesIn(const std::string& windows_folder) const;
  std::filesystem::path PortFileHostPath() const;
  // A host file with `size` pseudo-random bytes; its content is returned.
  std::string MakeRawFile(const std::string& name, std::size_t size, unsigned seed);
  std::filesystem::path RawFilePath(const std::string& name) const;

 private:
  std::unique_ptr<GPFeedbackServiceDataReceiver> receiver_;
  std::thread receiver_thread_;
  std::thread player_thread_;
  ProgramRun player_run_;
};

}  // namespace glint::testing
