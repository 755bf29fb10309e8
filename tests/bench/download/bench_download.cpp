// Download throughput of the WinHTTP layer beside the curl program, both fetching the same
// 50 MiB body over HTTPS on loopback from one server: nginx (Debian's package, started here on
// loopback with the test CA's server certificate) when it is installed, else glint-testhost.
// Each benchmark's label says which served; client_cpu_ms is the client's CPU per download.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32/process_state.h"
#include "platform/machine/setup.h"
#include "platform/windows.h"
#include "platform/winhttp/network_settings.h"
#include "tests/support/loopback_port.h"

namespace {

using glint::testing::FreeLoopbackPort;
using glint::testing::LoopbackAccepts;

constexpr std::size_t kBodySize = 50u << 20;
constexpr const char* kHostName = "bench-download.glintplayer.example";

constexpr const char* kNginx = "/usr/sbin/nginx";

pid_t SpawnQuiet(std::vector<std::string> args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server's output must not keep the benchmark's output pipe open.
    if (std::freopen("/dev/null", "w", stdout) == nullptr)
      ::_exit(127);
    std::vector<char*> argv;
    for (auto& arg : args)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

void Stop(pid_t pid) {
  if (pid > 0) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
}

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One machine and one running server for the whole run. The test host always runs: it makes the
// test CA and the server's certificate, which nginx then serves with.
class Fixture {
 public:
  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    folder_ = pattern;
    if (!glint::machine::InitializeMachine(folder_ / "machine"))
      std::abort();
    ::setenv("GLINT_MACHINE", (folder_ / "machine").c_str(), 1);
    glint::platform::InitializeProcess({"bench_download", true});
    std::filesystem::create_directories(folder_ / "root");
    std::ofstream(folder_ / "root" / "big.bin", std::ios::binary) << std::string(kBodySize, '\x5A');
    StartHost();
    if (StartNginx())
      server_ = "nginx";
    std::fprintf(stderr, "bench_download: serving from %s\n", server_.c_str());
    if (!glint::winhttp::MapHost(kHostName, "127.0.0.1:" + std::to_string(port_)) ||
        !glint::winhttp::AddTrustedCertificate(ReadAll(ca())))
      std::abort();
  }
  ~Fixture() {
    Stop(nginx_pid_);
    Stop(host_pid_);
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int port() const { return port_; }
  const std::string& server() const { return server_; }
  std::filesystem::path ca() const { return folder_ / "tls" / "ca.pem"; }

 private:
  void StartHost() {
    host_pid_ = SpawnQuiet({std::string(GLINT_BIN_DIR) + "/glint-testhost", "--root",
                            (folder_ / "root").string(), "--tls-dir", (folder_ / "tls").string(),
                            "--name", kHostName, "--port-file", (folder_ / "port").string()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(folder_ / "port")) {
      if (std::chrono::steady_clock::now() > deadline)
        std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = std::atoi(ReadAll(folder_ / "port").c_str());
  }

  // nginx in the foreground as one process, every file it writes inside the folder; false when
  // it is not installed or does not come up (the test host then serves).
  bool StartNginx() {
    if (::access(kNginx, X_OK) != 0)
      return false;
    std::filesystem::path own = folder_ / "nginx";
    std::filesystem::create_directories(own / "temp");
    int port = FreeLoopbackPort();
    std::ofstream(own / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (own / "nginx.pid")
        << "; error_log " << (own / "error.log") << ";\n"
        << "events { worker_connections 64; }\n"
        << "http { access_log off; client_body_temp_path " << (own / "temp") << ";\n"
        << "  proxy_temp_path " << (own / "temp") << "; fastcgi_temp_path " << (own / "temp")
        << "; uwsgi_temp_path " << (own / "temp") << "; scgi_temp_path " << (own / "temp")
        << ";\n  default_type application/octet-stream;\n"
        << "  server { listen 127.0.0.1:" << port << " ssl; server_name " << kHostName << ";\n"
        << "    ssl_certificate " << (folder_ / "tls" / "server.pem") << ";\n"
        << "    ssl_certificate_key " << (folder_ / "tls" / "server.key") << ";\n"
        << "    root " << (folder_ / "root") << "; } }\n";
    nginx_pid_ = SpawnQuiet({kNginx, "-p", own.string() + "/", "-c", (own / "nginx.conf").string(),
                             "-e", (own / "error.log").string()});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!LoopbackAccepts(port)) {
      if (std::chrono::steady_clock::now() > deadline ||
          ::waitpid(nginx_pid_, nullptr, WNOHANG) == nginx_pid_) {
        Stop(nginx_pid_);
        nginx_pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = port;
    return true;
  }

  std::filesystem::path folder_;
  pid_t host_pid_ = -1;
  pid_t nginx_pid_ = -1;
  int port_ = 0;
  std::string server_ = "glint-testhost";
};

// CPU seconds used so far by this process, or by its ended children.
double CpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A function-local static, so that the host is stopped when the benchmark program exits.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// Where each client puts the body: the curl program writes it to /dev/null, and so do these,
// one write per chunk read, so that both pay for handing the bytes on.
class NullSink {
 public:
  NullSink() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullSink() { ::close(fd_); }
  NullSink(const NullSink&) = delete;
  NullSink& operator=(const NullSink&) = delete;
  bool Put(const char* data, std::size_t size) {
    return ::write(fd_, data, size) == static_cast<ssize_t>(size);
  }

 private:
  int fd_;
};

enum class ReadLoop {
  kAskThenRead,  // the update service's loop: ask what is available, read exactly that
  kReadOnly,     // read into one fixed buffer until the end, without asking first
};

std::size_t DownloadThroughWinHttp(ReadLoop loop) {
  HINTERNET session = WinHttpOpen(u"bench", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  std::u16string host(kHostName, kHostName + std::char_traits<char>::length(kHostName));
  HINTERNET connect = WinHttpConnect(session, host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0);
  HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/big.bin", nullptr, nullptr, nullptr,
                                         WINHTTP_FLAG_SECURE);
  NullSink sink;
  std::size_t total = 0;
  std::vector<char> chunk(loop == ReadLoop::kReadOnly ? 64 * 1024 : 0);
  if (WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    for (;;) {
      DWORD want = static_cast<DWORD>(chunk.size());
      if (loop == ReadLoop::kAskThenRead) {
        if (!WinHttpQueryDataAvailable(request, &want) || want == 0)
          break;
        chunk.resize(want);
      }
      DWORD read = 0;
      if (!WinHttpReadData(request, chunk.data(), want, &read) || read == 0 ||
          !sink.Put(chunk.data(), read))
        break;
      total += read;
    }
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  return total;
}

void RunWinHttpDownloads(benchmark::State& state, ReadLoop loop) {
  Fixture& fixture = TheFixture();
  state.SetLabel(fixture.server());
  double cpu = CpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    std::size_t got = DownloadThroughWinHttp(loop);
    if (got != kBodySize)
      state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  state.counters["client_cpu_ms"] = benchmark::Counter((CpuSeconds(RUSAGE_SELF) - cpu) * 1000 /
                                                       static_cast<double>(state.iterations()));
}

void BM_WinHttpDownload(benchmark::State& state) {
  RunWinHttpDownloads(state, ReadLoop::kAskThenRead);
}

void BM_WinHttpReadOnlyDownload(benchmark::State& state) {
  RunWinHttpDownloads(state, ReadLoop::kReadOnly);
}

// curl is started directly, without a shell, so that only the program itself is counted.
void BM_CurlProgramDownload(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  std::vector<std::string> args = {
      "/usr/bin/curl",
      "-s",
      "-f",
      "-o",
      "/dev/null",
      "--cacert",
      fixture.ca().string(),
      "--connect-to",
      std::string(kHostName) + ":443:127.0.0.1:" + std::to_string(fixture.port()),
      std::string("https://") + kHostName + "/big.bin"};
  state.SetLabel(fixture.server());
  double cpu = CpuSeconds(RUSAGE_CHILDREN);
  for (auto _ : state) {
    pid_t pid = SpawnQuiet(args);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
  state.counters["client_cpu_ms"] = benchmark::Counter((CpuSeconds(RUSAGE_CHILDREN) - cpu) * 1000 /
                                                       static_cast<double>(state.iterations()));
}

// Several short runs of each, so that the table's median stands for each download.
BENCHMARK(BM_WinHttpDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_WinHttpReadOnlyDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_CurlProgramDownload)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

// The two downloads take turns (their runs in random order) so that a change of the machine's
// load during the run weighs on both alike; a flag given on the command line still wins.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + (argc > 0 ? 1 : 0), interleave.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
