/*
 * Runs a collector as a child process and sends it requests over HTTP or HTTPS. The constructor
 * only makes a temporary folder; Start puts the TLS files there, launches the program with port 0
 * for both listeners and reads the chosen ports from the files it writes. The request methods use
 * those ports, so they need a successful Start first. Stop, which the destructor also runs, ends
 * the child before the folder is deleted, and a pid_ of -1 means there is no child to signal.
 */
#include "tests/collector/collector_process.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "feedback/analytics/report_document.h"
#include "tests/collector/child_process.h"
#include "tests/support/program_runner.h"
#include "tools/testhost/tls_identity.h"

namespace glint::testing {
namespace {

// A result without a response must not be dereferenced, so it becomes the default answer with
// status 0.
HttpAnswer From(const httplib::Result& result) {
  if (!result)
    return {};
  return {result->status, result->body};
}

}  // namespace

CollectorProcess::CollectorProcess(CollectorOptions options) : options_(std::move(options)) {
  // The collector may answer and close before a refused body is all sent; the test's write then
  // fails rather than ending the test process.
  ::signal(SIGPIPE, SIG_IGN);
  std::string pattern =
      (std::filesystem::temp_directory_path() / "glint-collector-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in pattern, so the string is the folder's path
  // only after the call.
  if (::mkdtemp(pattern.data()) != nullptr)
    folder_ = pattern;
}

CollectorProcess::~CollectorProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool CollectorProcess::Start() {
  testhost::TlsFiles tls;
  std::string message;
  if (!testhost::PrepareTlsFiles(folder_ / "tls", options_.names, tls, message)) {
    ADD_FAILURE() << "TLS files: " << message;
    return false;
  }
  std::string database = options_.database.empty() ? "sqlite:" + (folder_ / "collector.db").string()
                                                   : options_.database;
  std::vector<std::string> args = {BuiltProgram("glint-collector").string(),
                                   "--database",
                                   database,
                                   "--threshold",
                                   std::to_string(options_.threshold),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   (folder_ / "port").string(),
                                   "--dashboard-port",
                                   "0",
                                   "--dashboard-port-file",
                                   (folder_ / "dashboard-port").string()};
  if (options_.plain_http) {
    args.push_back("--plain-http");
  } else {
    args.insert(args.end(),
                {"--cert", tls.server_certificate.string(), "--key", tls.server_key.string()});
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());
  pid_ = SpawnLogged(args, folder_ / "collector.log");
  if (pid_ < 0)
    return false;
  bool exited = false;
  // The wait also ends when the child exits, so a collector that fails at once is reported without
  // using up the 20 seconds. That is why ready alone does not mean success.
  bool ready = WaitUntil(
      [&] {
        int status = 0;
        exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
        return exited || std::filesystem::exists(folder_ / "dashboard-port");
      },
      std::chrono::seconds(20));
  if (!ready || exited) {
    ADD_FAILURE() << "glint-collector did not start: " << this->log();
    // The waitpid above has already reaped this child, and its number may be reused, so Stop must
    // not signal it. After a mere timeout pid_ is kept, and Stop ends the child.
    if (exited)
      pid_ = -1;
    return false;
  }
  port_ = std::atoi(ReadWholeFile(folder_ / "port").c_str());
  dashboard_port_ = std::atoi(ReadWholeFile(folder_ / "dashboard-port").c_str());
  // atoi gives 0 for empty text, so a port file without a number counts as a failed start.
  return port_ > 0 && dashboard_port_ > 0;
}

// Returns -1 when there is no child, and also when the child was ended by a signal instead of
// exiting by itself.
int CollectorProcess::Stop() {
  if (pid_ <= 0)
    return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; },
                         std::chrono::seconds(20));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string CollectorProcess::log() const {
  return ReadWholeFile(folder_ / "collector.log");
}

long CollectorProcess::PeakMemoryKib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  for (std::string line; std::getline(in, line);) {
    // For a line such as "VmHWM:   5120 kB", strtol starts after the six characters of the label,
    // skips the blanks and stops at the unit, giving 5120.
    if (line.starts_with("VmHWM:"))
      return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

HttpAnswer CollectorProcess::PostReport(const std::string& body) const {
  // With no TLS on this connection, the header states what a proxy in front would: that the
  // client's own request came over HTTPS.
  if (options_.plain_http) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    return From(
        client.Post("/b/ss//6", {{"X-Forwarded-Proto", "https"}}, body, "text/xml; charset=utf-8"));
  }
  httplib::SSLClient client("127.0.0.1", port_);
  client.set_ca_cert_path(ca_certificate().c_str());
  client.enable_server_certificate_verification(false);
  client.set_read_timeout(30, 0);
  return From(client.Post("/b/ss//6", body, "text/xml; charset=utf-8"));
}

// Uses TLS whatever options_.plain_http says, so it needs a collector started without that option.
HttpAnswer CollectorProcess::GetThreshold() const {
  httplib::SSLClient client("127.0.0.1", port_);
  client.enable_server_certificate_verification(false);
  return From(client.Get("/pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt"));
}

HttpAnswer CollectorProcess::Dashboard(const std::string& path, const std::string& token) const {
  httplib::Client client("127.0.0.1", dashboard_port_);
  httplib::Headers headers;
  if (!token.empty())
    headers.emplace("Authorization", "Bearer " + token);
  return From(client.Get(path.c_str(), headers));
}

std::string SampleReport(const std::string& list,
                         long event1,
                         const std::string& logs,
                         long event2,
                         const std::string& user_agent) {
  ReportHit hit;
  hit.os_name = "Windows 10";
  hit.os_type = "x86_64";
  hit.player_version = "32,0,0,100";
  hit.render_mode = "direct";
  hit.list = list;
  hit.event1 = static_cast<std::int32_t>(event1);
  hit.logs = logs;
  hit.event2 = static_cast<std::int32_t>(event2);
  hit.user_agent = user_agent;
  return BuildReportRequest(hit, "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b");
}

long JsonNumber(const std::string& json, const std::string& name) {
  std::size_t at = json.find("\"" + name + "\":");
  // The search needs the colon right after the closing quote. For "hits":12 the number starts at +
  // 4 + 3, the name's length plus two quotes and the colon. A value that is not a number reads as
  // 0, not -1.
  if (at == std::string::npos)
    return -1;
  return std::strtol(json.c_str() + at + name.size() + 3, nullptr, 10);
}

}  // namespace glint::testing
