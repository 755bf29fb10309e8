// A glint-testhost child process for one test: it serves a folder over HTTPS on a free loopback
// port, answers as the given host names (mapped in the test machine's host map) with a
// certificate from a test CA that the machine's trust store holds (unless told otherwise), and
// records every request.
//
// It is a fake server that fails on surprises: each request the test expects is declared with
// Expect; at Stop (or destruction) an undeclared request, or a declared one that never came,
// fails the test. AllowAnyRequests turns the check off for tests about something else.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace glint::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string headers;  // "Name: value" lines, CR LF separated
  std::string body;
};

struct TestHostOptions {
  std::vector<std::string> names;  // host names the machine sends to this host
  bool trusted = true;             // put the host's CA into the machine's trust store
  // Reach the host through its own CONNECT proxy, set as the machine's WinHTTP proxy, instead
  // of mapping its names.
  bool as_proxy = false;
};

class TestHost {
 public:
  explicit TestHost(TestHostOptions options);
  ~TestHost();
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;

  // Starts the host (deadline 20 s), maps its names and trusts its CA on the current machine.
  [[nodiscard]] bool Start();
  // Stops it (SIGTERM, then SIGKILL after a deadline) and checks the expectations.
  void Stop();

  int port() const { return port_; }
  // The served folder: a request for /a/b gets root()/a/b.
  const std::filesystem::path& root() const { return root_; }
  void AddFile(const std::string& url_path, const std::string& content);
  // A rule of the host's rules file ("status 404", "close-after 10", "stall", ...).
  void AddRule(const std::string& url_path,
               const std::string& action,
               const std::string& argument = "");

  void Expect(const std::string& method, const std::string& url_path, int times = 1);
  void AllowAnyRequests() { strict_ = false; }
  std::vector<RecordedRequest> Requests() const;

 private:
  void Verify();

  TestHostOptions options_;
  std::filesystem::path folder_;
  std::filesystem::path root_;
  pid_t pid_ = -1;
  int port_ = 0;
  bool strict_ = true;
  bool stopped_ = false;
  std::map<std::pair<std::string, std::string>, int> expected_;
};

}  // namespace glint::testing
