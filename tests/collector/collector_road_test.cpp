// The feedback road ending in glint-collector: the real feedback service on an emulated machine
// takes its threshold from the collector and uploads its report hits to it, and the counts the
// collector then reports equal exactly what the players sent.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/machine/clock.h"
#include "platform/winhttp/network_settings.h"
#include "tests/collector/collector_process.h"
#include "tests/feedback_service/feedback_service_fixture.h"

namespace glint::testing {
namespace {

constexpr std::int64_t kSecondNs = 1000000000;
constexpr std::int64_t kHourNs = 3600 * kSecondNs;

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The count of a row labelled `label` in the dashboard's JSON (-1 when there is none).
long RowCount(const std::string& json, const std::string& label) {
  return JsonNumber(json, "label\":\"" + label + "\",\"count");
}

class CollectorRoadTest : public FeedbackServiceTest {
 protected:
  // The collector as both feedback hosts, the clock at 20:00 local time on 2026-12-15, user ana
  // logged on and the service installed by its own "-install".
  void Serve(int threshold) {
    const std::int64_t bias = machine::TimeZoneBiasMinutes() * 60 * kSecondNs;
    evening_ns_ = 1797364800 * kSecondNs + bias;
    ASSERT_TRUE(machine::SetClock(evening_ns_));
    CollectorOptions options;
    options.names = {GLINT_FEEDBACK_DOWNLOAD_HOST, GLINT_FEEDBACK_COLLECTION_HOST};
    options.threshold = threshold;
    collector_ = std::make_unique<CollectorProcess>(options);
    ASSERT_TRUE(collector_->Start());
    for (const char* name : {GLINT_FEEDBACK_DOWNLOAD_HOST, GLINT_FEEDBACK_COLLECTION_HOST})
      ASSERT_TRUE(winhttp::MapHost(name, "127.0.0.1:" + std::to_string(collector_->port())));
    ASSERT_TRUE(winhttp::AddTrustedCertificate(ReadAll(collector_->ca_certificate())));
    LogOn(u"ana");
    ASSERT_EQ(Run("-install").exit_code, 0);
  }

  void Play(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"--user", "ana"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    ProgramOptions options;
    options.machine = machine_root();
    ProgramRun run = RunBuiltProgram(BuiltProgram("glint-player"), args, options);
    ASSERT_EQ(run.exit_code, 0) << run.output;
  }

  bool AllSent() {
    std::error_code error;
    int sent = 0, unsent = 0;
    for (const auto& entry : std::filesystem::directory_iterator(FeedbackTree(), error)) {
      if (entry.path().filename().string().rfind("FeedbackData", 0) == 0)
        (ReadHostFile(entry.path()).rfind("#status=true\r\n", 0) == 0 ? sent : unsent) += 1;
    }
    return sent > 0 && unsent == 0;
  }

  std::int64_t evening_ns_ = 0;
  std::unique_ptr<CollectorProcess> collector_;
};

TEST_F(CollectorRoadTest, TheCollectorsCountsEqualWhatThePlayersSent) {
  Serve(10000);
  ASSERT_TRUE(WaitForState(SERVICE_RUNNING));
  ASSERT_TRUE(
      WaitUntil([&] { return ReadHostFile(PortFile()).rfind("FeedbackServicePort=", 0) == 0; }));
  // Two kinds of player: 3 sessions of 4 records (Canvas and Playlist in turn), and 2 sessions
  // of 3 Canvas records from another browser, player version and render mode. Every session
  // sends one log text and GLM version 10 with script version 3.
  Play({"--sessions", "3", "--records", "4", "--api", "glint.display::Canvas", "--api",
        "glint.media::Playlist", "--log", "Render fallback <on> \"the\" second screen"});
  Play({"--sessions", "2", "--records", "3", "--api", "glint.display::Canvas", "--log",
        "Render fallback <on> \"the\" second screen", "--log", "Decoder & buffer reset",
        "--user-agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Firefox/121.0",
        "--player-version", "32.0.0.2", "--wmode", "gpu"});
  ASSERT_TRUE(machine::SetClock(evening_ns_ + 5 * kHourNs));  // 01:00 the next morning
  ASSERT_TRUE(WaitUntil([&] { return AllSent(); }, std::chrono::seconds(60)))
      << collector_->Dashboard("/export.json").body << "\n"
      << collector_->log();

  std::string json = collector_->Dashboard("/export.json").body;
  EXPECT_EQ(JsonNumber(json, "rejected"), 0) << json;
  EXPECT_GE(JsonNumber(json, "hits"), 2) << json;
  EXPECT_EQ(RowCount(json, "glint.display::Canvas"), 12) << json;
  EXPECT_EQ(RowCount(json, "glint.media::Playlist"), 6) << json;
  EXPECT_EQ(RowCount(json, "Render fallback \\u003con\\u003e \\\"the\\\" second screen"), 5)
      << json;
  EXPECT_EQ(RowCount(json, "Decoder \\u0026 buffer reset"), 2) << json;
  // GLM version 10 and script version 3 were seen in each of the five sessions.
  std::string glm = collector_->Dashboard("/export.json?table=glm").body;
  EXPECT_EQ(RowCount(glm, "10"), 5) << glm;
  std::string script = collector_->Dashboard("/export.json?table=script").body;
  EXPECT_EQ(RowCount(script, "3"), 5) << script;
  // Both kinds of player are told apart by the key the documents carry.
  std::string browsers = collector_->Dashboard("/export.json?table=browser").body;
  EXPECT_GE(RowCount(browsers, "Firefox"), 1) << browsers;
  EXPECT_GE(RowCount(browsers, "Other"), 1) << browsers;
  std::string modes = collector_->Dashboard("/export.json?table=render-mode").body;
  EXPECT_GE(RowCount(modes, "gpu"), 1) << modes;
  EXPECT_GE(RowCount(modes, "direct"), 1) << modes;
}

TEST_F(CollectorRoadTest, AThresholdBelowTheTicketKeepsTheMachineOut) {
  Serve(0);
  // A threshold of 0 takes no machine: the service stops itself and nothing is collected.
  ASSERT_TRUE(WaitForState(SERVICE_STOPPED));
  std::string json = collector_->Dashboard("/export.json").body;
  EXPECT_EQ(JsonNumber(json, "documents"), 0) << json;
}

}  // namespace
}  // namespace glint::testing
