// A fresh machine per test with the real feedback service program: running its switches,
// reading the service's state and registration, the policy file, a threshold host, users.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_host.h"

namespace glint::testing {

// How the threshold host answers, and whether that decides: any answer (a status from 101 to
// 299) decides, and a negative value or a body that is not a threshold file ends participation
// with the data deleted; only a series without an answer leaves participation as it was. Both
// the start and the re-check are tried with every case.
struct ThresholdAnswerCase {
  const char* name;
  const char* body;    // served as the threshold file
  const char* status;  // a status rule instead of the file ("" for none)
  bool ends;
};
inline constexpr ThresholdAnswerCase kThresholdAnswers[] = {
    {"negative value", "ThresholdValue=-5", "", true},
    {"not a threshold file", "<html>maintenance</html>", "", true},
    {"no answer", "ThresholdValue=10000", "503", false},
};

class FeedbackServiceTest : public MachineTest {
 protected:
  static constexpr const char* kThresholdPath =
      "/pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt";

  void SetUp() override;
  // Stops a service left running, so that no service process outlives its machine.
  void TearDown() override;

  // Runs the program; with `separate_errors` its standard error is kept apart in `errors`.
  ProgramRun Run(const std::string& argument, bool separate_errors = false);
  DWORD State();
  bool WaitForState(DWORD state, std::chrono::seconds deadline = std::chrono::seconds(60));
  [[nodiscard]] bool SendControl(DWORD control);
  // A value of the service's registry key, as text ("" when missing).
  std::u16string RegistryValue(const char16_t* name);
  DWORD RegistryNumber(const char16_t* name);

  std::filesystem::path policy() const { return glint_folder_ / "mms.cfg"; }
  std::string Policy() { return ReadHostFile(policy()); }
  void WritePolicy(const std::string& text) { WriteHostFile(policy(), text); }
  // The value of a key in the policy file ("" when missing).
  std::string PolicyValue(const std::string& key);

  // A download host answering the threshold file with `body` (strict unless told otherwise).
  TestHost& ThresholdHost(const std::string& body);
  void LogOn(const std::u16string& user);
  std::filesystem::path FeedbackTree(const std::string& user = "ana");
  std::filesystem::path PortFile(const std::string& user = "ana");
  // Installs the service with consent and a chosen ticket; the service then runs.
  void InstallWithTicket(int ticket);
  // A serving service for "ana": threshold 10000 and ticket 10000, the receiver's port
  // published, and one daily summary planted in the tree.
  void Serve();
  // The road of usage data: the machine's clock at 20:00 local time on 2026-12-15, the threshold
  // and collection hosts answering, user ana logged on and the service installed by its own
  // "-install", running, its receiver's port published.
  void ServeWithCollection();
  // Moves the clock to 01:00 the next morning, when the sender's two-hour sleep from the evening
  // is over and the day has changed, and waits until `done`. A sender still in its first cycle
  // when the clock moves (a slow start on a loaded machine) begins its sleep from the new time:
  // then the clock moves on past that sleep, twice at most, each move staying on the same day.
  [[nodiscard]] bool PassMidnightUntil(const std::function<bool()>& done);
  // glint-player sending to ana's receiver.
  ProgramRun Play(const std::vector<std::string>& arguments);
  // The uploads the collection host received, in order.
  std::vector<RecordedRequest> Reports();
  // The daily summaries in ana's tree, whether one is marked sent, whether all are.
  std::vector<std::filesystem::path> Summaries();
  bool IsSent(const std::filesystem::path& summary);
  bool AllSent();

  std::filesystem::path glint_folder_;
  std::unique_ptr<TestHost> host_;
  std::unique_ptr<TestHost> collection_;
  std::int64_t evening_ns_ = 0;  // the emulated clock that ServeWithCollection sets
};

}  // namespace glint::testing
