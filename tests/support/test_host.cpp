/*
 * Runs glint-testhost as a child process and exchanges data with it through files in a temporary
 * folder: served files, rules, port numbers and recorded requests. The constructor makes the
 * folder, Start forks the host, waits for its port file and points the emulated machine at it.
 * Stop ends the host and has Verify compare the recorded requests with those declared through
 * Expect. The destructor calls Stop before it deletes the folder, because Verify still reads the
 * record there.
 */
#include "tests/support/test_host.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/winhttp/network_settings.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// waitpid also reaps the child, so this returns true once per process and false on later calls;
// callers must keep the result.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

TestHost::TestHost(TestHostOptions options) : options_(std::move(options)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-testhost-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr)
    folder_ = pattern;
  root_ = folder_ / "root";
  std::filesystem::create_directories(root_);
  // Creates an empty rules file, so the path given to the host exists even when no rule is added.
  std::ofstream(folder_ / "rules.txt").flush();
}

TestHost::~TestHost() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool TestHost::Start() {
  std::vector<std::string> args = {BuiltProgram("glint-testhost").string(),
                                   "--root",
                                   root_.string(),
                                   "--tls-dir",
                                   (folder_ / "tls").string(),
                                   "--port",
                                   "0",
                                   "--port-file",
                                   (folder_ / "port").string(),
                                   "--rules",
                                   (folder_ / "rules.txt").string(),
                                   "--record",
                                   (folder_ / "requests").string()};
  for (const auto& name : options_.names) {
    args.push_back("--name");
    args.push_back(name);
  }
  if (options_.as_proxy) {
    args.push_back("--proxy-port-file");
    args.push_back((folder_ / "proxy-port").string());
  }
  std::filesystem::path log = folder_ / "host.log";
  pid_ = ::fork();
  // In the child, both output streams go to the log that Start quotes on failure. execv returns
  // only when it fails; _exit then ends the child without running the exit handlers inherited from
  // the test process.
  if (pid_ == 0) {
    FILE* out = std::freopen(log.c_str(), "w", stdout);
    if (out != nullptr)
      ::dup2(::fileno(stdout), 2);
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  if (pid_ < 0)
    return false;
  bool exited = false;
  bool ready = WaitUntil(
      [&] {
        // Ending the wait on an exit too saves the full 20 seconds when the host dies at once.
        exited = Exited(pid_);
        return exited || std::filesystem::exists(folder_ / "port");
      },
      std::chrono::seconds(20));
  if (!ready || exited) {
    ADD_FAILURE() << "glint-testhost did not start: " << ReadAll(log);
    // The process is already reaped and its id may be reused, so Stop must not signal it. After a
    // mere timeout pid_ is kept, and Stop ends the host.
    if (exited)
      pid_ = -1;
    return false;
  }
  port_ = std::atoi(ReadAll(folder_ / "port").c_str());
  if (options_.as_proxy) {
    std::string proxy =
        "127.0.0.1:" + std::to_string(std::atoi(ReadAll(folder_ / "proxy-port").c_str()));
    if (!winhttp::SetMachineProxy(proxy, ""))
      return false;
  } else {
    for (const auto& name : options_.names) {
      if (!winhttp::MapHost(name, "127.0.0.1:" + std::to_string(port_)))
        return false;
    }
  }
  // For an untrusted host this is true without adding the CA, so the machine does not learn of the
  // certificate's issuer from here.
  return !options_.trusted || winhttp::AddTrustedCertificate(ReadAll(folder_ / "tls" / "ca.pem"));
}

void TestHost::Stop() {
  // A test may call Stop itself before the destructor does; the flag keeps the expectations from
  // being checked twice.
  if (stopped_)
    return;
  stopped_ = true;
  if (pid_ > 0) {
    // A request the client has sent may still be on its way through the host; give the expected
    // ones a moment to be recorded before the host goes away.
    std::size_t expected = 0;
    for (const auto& [key, count] : expected_)
      expected += static_cast<std::size_t>(count);
    // Waits for the number of requests alone, not for matching ones: 2 of one kind and 1 of
    // another wait for 3 in all. Running out of time is no failure here, as Verify reports what is
    // absent.
    if (strict_)
      (void)WaitUntil([&] { return Requests().size() >= expected; }, std::chrono::seconds(5));
    ::kill(pid_, SIGTERM);
    if (!WaitUntil([&] { return Exited(pid_); }, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  // Runs after the host has ended, when the record no longer grows. It also runs when the host
  // never started, and then each declared request is reported as not come.
  Verify();
}

void TestHost::AddFile(const std::string& url_path, const std::string& content) {
  // Leading slashes are cut because joining an absolute path would replace root_: "/a/b" becomes
  // root_/a/b. The path must contain something besides slashes, or substr throws.
  std::filesystem::path file = root_ / url_path.substr(url_path.find_first_not_of('/'));
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

void TestHost::AddRule(const std::string& url_path,
                       const std::string& action,
                       const std::string& argument) {
  // Appends one line per rule; the temporary stream closes with the statement, so the rule is in
  // the file on return.
  std::ofstream(folder_ / "rules.txt", std::ios::app)
      << url_path << " " << action << " " << argument << "\n";
}

void TestHost::Expect(const std::string& method, const std::string& url_path, int times) {
  // Calls add up: declaring the same request twice with the default asks for 2.
  expected_[{method, url_path}] += times;
}

std::vector<RecordedRequest> TestHost::Requests() const {
  std::vector<RecordedRequest> requests;
  std::ifstream log(folder_ / "requests" / "requests.log");
  std::string method, path, file;
  // The fields are split at white space, so a line counts only when method, path and file name are
  // all there.
  while (log >> method >> path >> file) {
    RecordedRequest request{method, path, "", ""};
    std::string text = ReadAll(folder_ / "requests" / file);
    auto head_end = text.find("\r\n\r\n");
    auto first_end = text.find("\r\n");
    // For "GET /a HTTP/1.1", "Host: x", a blank line and "hi", first_end is 15 and head_end 24:
    // the headers are the 7 characters from 17, the body starts at 28. Without a blank line both
    // stay empty.
    if (head_end != std::string::npos && first_end != std::string::npos) {
      request.headers = text.substr(first_end + 2, head_end - first_end - 2);
      request.body = text.substr(head_end + 4);
    }
    requests.push_back(std::move(request));
  }
  return requests;
}

void TestHost::Verify() {
  if (!strict_)
    return;
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const auto& request : Requests())
    ++seen[{request.method, request.path}];
  // Undeclared requests are wanted 0 times, so they fail here along with wrong counts; the second
  // loop finds declared ones that are absent from the record.
  for (const auto& [key, count] : seen) {
    auto it = expected_.find(key);
    int want = it == expected_.end() ? 0 : it->second;
    EXPECT_EQ(count, want) << "requests for " << key.first << " " << key.second;
  }
  for (const auto& [key, count] : expected_) {
    if (!seen.count(key))
      ADD_FAILURE() << "expected " << count << " request(s) for " << key.first << " " << key.second
                    << ", none came";
  }
}

}  // namespace glint::testing
