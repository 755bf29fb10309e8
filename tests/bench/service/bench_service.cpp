// The real feedback service, installed and started on a fresh machine (the clock at real speed,
// participation decided, the receiver listening):
// - idle: left alone, the CPU time of its process over the wall time is its share of a core;
//   whatever wakes it while nobody asks anything (polled files, waits cut into slices) shows.
// - accept rate: many short connections, each sending one small valid analytics session and
//   closing, a few at a time, into the service's receiver and into socat (a listener forking per
//   connection, each child writing its own file); a connection counts once the receiving side
//   has closed it too, its file complete. The figure is connections per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kernel32/process_state.h"
#include "platform/machine/machine.h"
#include "platform/machine/sessions.h"
#include "platform/machine/setup.h"
#include "platform/windows.h"
#include "tests/support/loopback_port.h"
#include "tests/support/program_runner.h"
#include "tests/support/quiet_spawn.h"
#include "tests/support/test_host.h"
#include "tools/player/session_stream.h"

extern char** environ;

namespace {

using glint::testing::FreeLoopbackPort;
using glint::testing::LoopbackAccepts;

namespace fs = std::filesystem;
using glint::testing::WaitUntil;

constexpr const char16_t* kServiceName = u"TesselGlintPlayerFeedbackSvc";
constexpr auto kIdleSpan = std::chrono::seconds(5);

std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

DWORD ServiceState() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  BOOL ok = service != nullptr && QueryServiceStatus(service, &status);
  if (service != nullptr)
    CloseServiceHandle(service);
  if (scm != nullptr)
    CloseServiceHandle(scm);
  return ok ? status.dwCurrentState : 0;
}

void StopService() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
  SERVICE_STATUS status{};
  if (service != nullptr) {
    (void)ControlService(service, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(service);
  }
  if (scm != nullptr)
    CloseServiceHandle(scm);
  (void)WaitUntil([] { return ServiceState() == SERVICE_STOPPED; });
}

// The host process of the running service, from the service manager's record of it.
pid_t ServiceProcess(const fs::path& machine) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(machine / "state" / "services", error)) {
    if (entry.path().extension() != ".status")
      continue;
    std::istringstream in(ReadText(entry.path()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("pid=", 0) == 0 && std::atoi(line.c_str() + 4) > 0)
        return std::atoi(line.c_str() + 4);
    }
  }
  return -1;
}

// CPU seconds that every thread of a process has run, to the nanosecond (the scheduler's own
// account; the clock-tick figures of /proc/PID/stat are too coarse for a share this small).
double CpuSeconds(pid_t pid) {
  fs::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  double total = 0;
  bool any = false;
  for (const auto& task : fs::directory_iterator(tasks, error)) {
    std::istringstream in(ReadText(task.path() / "schedstat"));
    unsigned long long run_ns = 0;
    if (in >> run_ns) {
      total += static_cast<double>(run_ns) / 1e9;
      any = true;
    }
  }
  return any ? total : -1;
}

// A fresh machine with the feedback service serving user "ana", stopped and removed at the end.
class ServingMachine {
 public:
  ServingMachine() {
    std::string pattern = (fs::temp_directory_path() / "glint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return;
    root_ = pattern;
    if (!glint::machine::InitializeMachine(root_))
      return;
    ::setenv(glint::machine::kMachineEnvironmentVariable, root_.c_str(), 1);
    glint::platform::InitializeProcess({"bench_idle_service", false});
    glint::platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
    fs::create_directories(root_ / "drive_c/Windows/SysWOW64/Quillmk/Glint");
    host_ = std::make_unique<glint::testing::TestHost>(
        glint::testing::TestHostOptions{{GLINT_FEEDBACK_DOWNLOAD_HOST}, true});
    host_->AddFile("/pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt",
                   "ThresholdValue=10000");
    host_->AllowAnyRequests();
    if (!host_->Start() || !glint::machine::LogOnUser(u"ana"))
      return;
    glint::testing::ProgramOptions options;
    options.machine = root_;
    options.windows_directory = "C:\\Windows\\System32";
    auto run = glint::testing::RunBuiltProgram(
        glint::testing::BuiltProgram("GlintPlayerFeedbackService"), {"-install"}, options);
    serving_ = run.exit_code == 0 && WaitUntil([] { return ServiceState() == SERVICE_RUNNING; }) &&
               WaitUntil([&] { return port() > 0; });
  }
  ~ServingMachine() {
    if (!root_.empty() && ServiceState() == SERVICE_RUNNING)
      StopService();
    if (host_)
      host_->Stop();
    std::error_code ignored;
    if (!root_.empty())
      fs::remove_all(root_, ignored);
  }
  bool serving() const { return serving_; }
  const fs::path& root() const { return root_; }
  fs::path data() const {
    return root_ / "drive_c/Users/ana/AppData/Roaming/Quillmark/Glint Player";
  }
  int port() const {
    std::string text = ReadText(data() / ".feedback.cfg");
    return text.size() > 20 ? std::atoi(text.c_str() + 20) : 0;
  }

 private:
  fs::path root_;
  std::unique_ptr<glint::testing::TestHost> host_;
  bool serving_ = false;
};

void BM_IdleService(benchmark::State& state) {
  double share = 0;
  for (auto _ : state) {
    ServingMachine machine;
    pid_t service = machine.serving() ? ServiceProcess(machine.root()) : -1;
    if (service <= 0) {
      state.SkipWithError("the feedback service did not come up serving");
      return;
    }
    // The start's own work (participation, the first looks) is over before the measure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double cpu_before = CpuSeconds(service);
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleSpan);
    double cpu = CpuSeconds(service) - cpu_before;
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(wall);
    if (cpu_before < 0 || cpu < 0) {
      state.SkipWithError("the service's process went away");
      return;
    }
    share = std::max(share, cpu / wall);
  }
  state.counters["cpu_share"] = share;
}

constexpr int kAcceptConnections = 400;
constexpr int kAcceptClients = 4;  // connections in flight at once

// One small, valid stream: a session of a few records, as a player that ends at once sends.
const std::vector<char>& TinyStream() {
  static const std::vector<char> stream = [] {
    glint::player::SessionPlan plan;
    plan.api_records = 3;
    plan.apis = {"flash.display.Sprite"};
    return glint::player::EncodeSessions(plan);
  }();
  return stream;
}

// Connects, sends the stream, closes the sending side and waits until the receiving side has
// closed the connection. False when any step failed.
bool OneShortConnection(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  const std::vector<char>& stream = TinyStream();
  ok = ok && ::send(fd, stream.data(), stream.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(stream.size());
  ok = ok && ::shutdown(fd, SHUT_WR) == 0;
  char sink[256];
  ssize_t got = 1;
  while (ok && (got = ::recv(fd, sink, sizeof sink, 0)) > 0) {
  }
  ::close(fd);
  return ok && got == 0;
}

// Runs every short connection against `port` from a few client threads and sets the time;
// false when one failed.
bool TimedShortConnections(benchmark::State& state, int port) {
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int i = 0; i < kAcceptClients; ++i) {
    clients.emplace_back([&] {
      while (next.fetch_add(1) < kAcceptConnections) {
        if (!OneShortConnection(port))
          ok = false;
      }
    });
  }
  for (auto& client : clients)
    client.join();
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return ok;
}

std::size_t FileCount(const fs::path& folder) {
  std::size_t count = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error))
    count += entry.is_regular_file() ? 1 : 0;
  return count;
}

// The rate is reported as items (connections) per second.
void ReportConnections(benchmark::State& state) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kAcceptConnections);
}

void BM_ReceiverAccept(benchmark::State& state) {
  for (auto _ : state) {
    ServingMachine machine;
    if (!machine.serving()) {
      state.SkipWithError("the feedback service did not come up serving");
      return;
    }
    bool ok = TimedShortConnections(state, machine.port());
    if (!ok || FileCount(machine.data() / "FeedbackData" / "Intermediate") != kAcceptConnections) {
      state.SkipWithError("not every connection was served and stored");
      return;
    }
  }
  ReportConnections(state);
}

void BM_SocatAccept(benchmark::State& state) {
  for (auto _ : state) {
    std::string pattern = (fs::temp_directory_path() / "glint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      state.SkipWithError("cannot make a folder");
      return;
    }
    fs::path files = fs::path(pattern) / "files";
    fs::create_directories(files);
    int port = FreeLoopbackPort();
    // "-t 0": once the connection's input has ended, the child closes at once instead of
    // lingering half a second (its default), which would measure socat's timeout, not its rate.
    pid_t socat = glint::testing::SpawnQuietly(
        {"socat", "-u", "-t", "0",
         "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=64",
         "SYSTEM:exec cat > '" + files.string() + "'/$$"},
        true);
    if (socat < 0 || !WaitUntil([&] { return LoopbackAccepts(port); })) {
      state.SkipWithError("socat did not start (install it: apt-get install socat)");
      return;
    }
    bool ok = TimedShortConnections(state, port);
    ::kill(-socat, SIGTERM);
    ::waitpid(socat, nullptr, 0);
    // The start-up probe's connection left a file too.
    std::size_t stored = FileCount(files);
    std::error_code ignored;
    fs::remove_all(pattern, ignored);
    if (!ok || stored < kAcceptConnections) {
      state.SkipWithError("not every connection was served and stored");
      return;
    }
  }
  ReportConnections(state);
}

BENCHMARK(BM_IdleService)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_ReceiverAccept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_SocatAccept)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
