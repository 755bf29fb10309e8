// A stop loses nothing that arrived: stop, shutdown and reinstall while players hold their
// connections open. When the service is reported stopped, every byte the players had sent is in
// their intermediate files (reinstall then deletes them, and nothing comes back).
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <thread>

#include "platform/machine/clock.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

constexpr int kHolders = 5;

class FeedbackStopTest : public FeedbackServiceTest {
 protected:
  void TearDown() override {
    if (player_.joinable())
      player_.join();
    FeedbackServiceTest::TearDown();
  }
  std::vector<std::filesystem::path> IntermediateFiles() {
    std::vector<std::filesystem::path> files;
    std::error_code error;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator(FeedbackTree() / "Intermediate", error)) {
      if (entry.is_regular_file())
        files.push_back(entry.path());
    }
    return files;
  }
  // Players that send `payload` on kHolders connections and then hold them open until the
  // service closes them.
  void StartHolders(const std::string& payload) {
    std::filesystem::path raw = machine_root() / "payload";
    WriteHostFile(raw, payload);
    player_ = std::thread([this, raw] {
      ProgramOptions options;
      options.machine = machine_root();
      held_ = RunBuiltProgram(BuiltProgram("glint-player"),
                              {"--user", "ana", "--connections", std::to_string(kHolders), "--raw",
                               raw.string(), "--hold"},
                              options);
    });
  }
  ProgramRun JoinHolders() {
    player_.join();
    return held_;
  }
  static std::string Payload(unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(20000, '\0');
    for (char& byte : bytes)
      byte = static_cast<char>(random() & 0xFF);
    return bytes;
  }
  void WaitForPortFile() {
    ASSERT_TRUE(
        WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
  }

  std::thread player_;
  ProgramRun held_;
};

TEST_F(FeedbackStopTest, StopAndShutdownWriteEveryByteOfHeldConnections) {
  struct Case {
    const char* name;
    std::function<bool()> end;
  } cases[] = {
      {"stop", [&] { return SendControl(SERVICE_CONTROL_STOP); }},
      {"shutdown", [] { return platform::SendSystemShutdownControls() == 1; }},
  };
  Serve();
  unsigned seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t before = IntermediateFiles().size();
    const std::string payload = Payload(seed++);
    StartHolders(payload);
    // A file appears with its connection's first bytes; one send of the player puts all of them
    // into the receiver's socket at once.
    ASSERT_TRUE(WaitUntil([&] { return IntermediateFiles().size() == before + kHolders; }));
    ASSERT_TRUE(c.end());
    ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
    int whole = 0;
    for (const auto& file : IntermediateFiles())
      whole += ReadHostFile(file) == payload ? 1 : 0;
    EXPECT_EQ(whole, kHolders);
    ProgramRun held = JoinHolders();
    EXPECT_NE(held.output.find("5 closed by the receiver"), std::string::npos) << held.output;
    ASSERT_EQ(Run("").exit_code, 0);  // start it again for the next case
    ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
    WaitForPortFile();
  }
}

TEST_F(FeedbackStopTest, ReinstallClosesHeldConnectionsBeforeItDeletesTheirFiles) {
  Serve();
  StartHolders(Payload(9));
  ASSERT_TRUE(WaitUntil([&] { return IntermediateFiles().size() == kHolders; }));
  EXPECT_EQ(Run("-install").exit_code, 0);
  // The old process had closed every file before it ended, so all of them could be deleted,
  // and none was written again afterwards.
  EXPECT_TRUE(IntermediateFiles().empty());
  ProgramRun held = JoinHolders();
  EXPECT_NE(held.output.find("5 closed by the receiver"), std::string::npos) << held.output;
  EXPECT_TRUE(WaitUntil([&] { return State() == SERVICE_RUNNING || State() == SERVICE_STOPPED; }));
  EXPECT_TRUE(IntermediateFiles().empty());
}

// An upload under way when the stop comes ends, and its summary is marked sent, before the
// service reports STOPPED: otherwise the next run would upload that day again.
TEST_F(FeedbackStopTest, AStopLetsAnUploadUnderWayEndMarked) {
  ServeWithCollection();
  const std::filesystem::path release = machine_root() / "release-uploads";
  collection_->AddRule("/b/*", "hold-until", release.string());
  ProgramRun played = Play({"--sessions", "2", "--records", "3", "--api", "glint.display::Canvas"});
  ASSERT_EQ(played.exit_code, 0) << played.output;
  ASSERT_TRUE(PassMidnightUntil([&] { return !Reports().empty(); }));
  ASSERT_TRUE(SendControl(SERVICE_CONTROL_STOP));
  WriteHostFile(release, "");
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  ASSERT_FALSE(Summaries().empty());
  EXPECT_TRUE(AllSent());
}

}  // namespace
}  // namespace glint::testing
