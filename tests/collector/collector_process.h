// A glint-collector child process for one test: its own folder, a TLS identity for the names it
// answers as (from a test CA), an SQLite file unless told otherwise, both listeners on free
// loopback ports. Requests go to it over HTTPS as a feedback service sends them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace glint::testing {

struct CollectorOptions {
  std::vector<std::string> names = {"localhost"};  // host names the certificate is for
  std::string database;                            // empty: an SQLite file in the folder
  int threshold = 10000;
  // Plain HTTP as behind a TLS-terminating proxy (the tests of raw byte timing use it).
  bool plain_http = false;
  std::vector<std::string> extra_args;
};

struct HttpAnswer {
  int status = 0;  // 0: no answer
  std::string body;
};

class CollectorProcess {
 public:
  explicit CollectorProcess(CollectorOptions options = {});
  ~CollectorProcess();
  CollectorProcess(const CollectorProcess&) = delete;
  CollectorProcess& operator=(const CollectorProcess&) = delete;

  // Starts it and waits (20 s) for both port files; false with a test failure otherwise.
  [[nodiscard]] bool Start();
  // SIGTERM, then waits for the exit (SIGKILL after a deadline); the exit code.
  int Stop();

  int port() const { return port_; }
  int dashboard_port() const { return dashboard_port_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path ca_certificate() const { return folder_ / "tls" / "ca.pem"; }
  std::string log() const;
  // The process's peak resident memory in KiB (VmHWM), 0 when it cannot be read.
  long PeakMemoryKib() const;
  pid_t pid() const { return pid_; }

  // POSTs a body to the report path over HTTPS (a new connection).
  HttpAnswer PostReport(const std::string& body) const;
  HttpAnswer GetThreshold() const;
  // GET of a dashboard path ("/", "/export.json?...").
  HttpAnswer Dashboard(const std::string& path, const std::string& token = "") const;

 private:
  CollectorOptions options_;
  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
  int dashboard_port_ = 0;
};

// The texts of a report document exactly as the feedback service builds them.
std::string SampleReport(
    const std::string& list,
    long event1,
    const std::string& logs,
    long event2,
    const std::string& user_agent = "Mozilla/5.0 (Windows NT 10.0) Firefox/120.0");

// The integer after "\"name\":" in a JSON text (the first one), or -1.
long JsonNumber(const std::string& json, const std::string& name);

}  // namespace glint::testing
