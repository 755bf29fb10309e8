// Download throughput of the WinHTTP layer beside the curl program, both fetching the same
// 50 MiB body from glint-testhost over HTTPS on loopback.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

namespace {

constexpr std::size_t kBodySize = 50u << 20;
constexpr const char* kHostName = "bench-download.glintplayer.example";

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// One machine and one running test host for the whole run.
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
  }
  ~Fixture() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int port() const { return port_; }
  std::filesystem::path ca() const { return folder_ / "tls" / "ca.pem"; }

 private:
  void StartHost() {
    std::string binary = std::string(GLINT_BIN_DIR) + "/glint-testhost";
    std::vector<std::string> args = {binary,
                                     "--root",
                                     (folder_ / "root").string(),
                                     "--tls-dir",
                                     (folder_ / "tls").string(),
                                     "--name",
                                     kHostName,
                                     "--port-file",
                                     (folder_ / "port").string()};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The host's output must not keep the benchmark's output pipe open.
      if (std::freopen("/dev/null", "w", stdout) == nullptr)
        ::_exit(127);
      std::vector<char*> argv;
      for (auto& arg : args)
        argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(folder_ / "port")) {
      if (std::chrono::steady_clock::now() > deadline)
        std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    port_ = std::atoi(ReadAll(folder_ / "port").c_str());
    if (!glint::winhttp::MapHost(kHostName, "127.0.0.1:" + std::to_string(port_)) ||
        !glint::winhttp::AddTrustedCertificate(ReadAll(ca())))
      std::abort();
  }

  std::filesystem::path folder_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A function-local static, so that the host is stopped when the benchmark program exits.
Fixture& TheFixture() {
  static Fixture fixture;
  return fixture;
}

// The read loop of the update service: ask what is available, read exactly that.
std::size_t DownloadThroughWinHttp() {
  HINTERNET session = WinHttpOpen(u"bench", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  std::u16string host(kHostName, kHostName + std::char_traits<char>::length(kHostName));
  HINTERNET connect = WinHttpConnect(session, host.c_str(), INTERNET_DEFAULT_HTTPS_PORT, 0);
  HINTERNET request = WinHttpOpenRequest(connect, u"GET", u"/big.bin", nullptr, nullptr, nullptr,
                                         WINHTTP_FLAG_SECURE);
  std::size_t total = 0;
  std::vector<char> chunk;
  if (WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) &&
      WinHttpReceiveResponse(request, nullptr)) {
    DWORD available = 0;
    while (WinHttpQueryDataAvailable(request, &available) && available > 0) {
      chunk.resize(available);
      DWORD read = 0;
      if (!WinHttpReadData(request, chunk.data(), available, &read))
        break;
      total += read;
    }
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connect);
  WinHttpCloseHandle(session);
  return total;
}

void BM_WinHttpDownload(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  (void)fixture;
  for (auto _ : state) {
    std::size_t got = DownloadThroughWinHttp();
    if (got != kBodySize)
      state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

void BM_CurlProgramDownload(benchmark::State& state) {
  Fixture& fixture = TheFixture();
  std::string command =
      "curl -s -f -o /dev/null --cacert '" + fixture.ca().string() + "' --connect-to " + kHostName +
      ":443:127.0.0.1:" + std::to_string(fixture.port()) + " https://" + kHostName + "/big.bin";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0)
      state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBodySize));
}

BENCHMARK(BM_WinHttpDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CurlProgramDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
