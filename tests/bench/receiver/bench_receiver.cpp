// 63 players each sending 4 MiB at once over loopback: into the receiver (glint-receiver-host, the
// receiver alone in a process on a fresh machine), and into socat receiving the same streams into
// files (one listener forking per connection, each child writing its own file). The time is the
// player's run, which ends once every connection has been closed by the receiving side, so all
// bytes have been handed to the file system. The receiver's peak resident memory (VmHWM) is
// reported as a counter.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/setup.h"
#include "tests/support/loopback_port.h"
#include "tests/support/quiet_spawn.h"

extern char** environ;

namespace {

using glint::testing::FreeLoopbackPort;
using glint::testing::LoopbackAccepts;

namespace fs = std::filesystem;

constexpr int kPlayers = 63;
constexpr std::uint64_t kBytesPerPlayer = 4 * 1024 * 1024;

pid_t Spawn(const std::vector<std::string>& args, const fs::path& machine, bool new_group) {
  return glint::testing::SpawnQuietly(args, new_group, {"GLINT_MACHINE=" + machine.string()});
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename Condition>
bool WaitFor(Condition condition) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::uint64_t FolderBytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (entry.is_regular_file())
      total += entry.file_size();
  }
  return total;
}

// Peak resident set of a process in bytes.
double PeakResident(pid_t pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0)
      return std::strtod(line.c_str() + 6, nullptr) * 1024;
  }
  return 0;
}

std::vector<std::string> PlayerArgs(int port) {
  return {std::string(GLINT_BIN_DIR) + "/glint-player",
          "--port",
          std::to_string(port),
          "--connections",
          std::to_string(kPlayers),
          "--garbage",
          std::to_string(kBytesPerPlayer)};
}

// One timed player run against `port`; false when the player did not serve every connection.
bool TimedPlayers(benchmark::State& state, int port, const fs::path& machine) {
  auto start = std::chrono::steady_clock::now();
  int status = Wait(Spawn(PlayerArgs(port), machine, false));
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return status == 0;
}

struct Scratch {
  fs::path root;
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "glint-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

void BM_Receiver(benchmark::State& state) {
  double peak = 0;
  for (auto _ : state) {
    Scratch scratch;
    fs::path machine = scratch.root / "machine";
    if (!glint::machine::InitializeMachine(machine)) {
      state.SkipWithError("cannot make a machine");
      return;
    }
    pid_t host =
        Spawn({std::string(GLINT_BIN_DIR) + "/glint-receiver-host", "alice"}, machine, false);
    fs::path data = machine / "drive_c/Users/alice/AppData/Roaming/Quillmark/Glint Player";
    std::string port_text;
    if (!WaitFor([&] { return (port_text = ReadFile(data / ".feedback.cfg")).size() > 20; })) {
      state.SkipWithError("the receiver did not publish its port");
      return;
    }
    int port = std::atoi(port_text.c_str() + 20);
    bool ok = TimedPlayers(state, port, machine);
    peak = std::max(peak, PeakResident(host));
    ::kill(host, SIGKILL);
    Wait(host);
    if (!ok || FolderBytes(data / "FeedbackData") != kPlayers * kBytesPerPlayer) {
      state.SkipWithError("not every byte was stored");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlayers * kBytesPerPlayer);
  state.counters["peak_resident_MiB"] = peak / (1024 * 1024);
}

void BM_Socat(benchmark::State& state) {
  for (auto _ : state) {
    Scratch scratch;
    fs::path files = scratch.root / "files";
    fs::create_directories(files);
    // The player runs on a machine like every program of the project, though socat needs none.
    fs::path machine = scratch.root / "machine";
    if (!glint::machine::InitializeMachine(machine)) {
      state.SkipWithError("cannot make a machine");
      return;
    }
    int port = FreeLoopbackPort();
    // Each forked child runs a shell that becomes cat, writing the connection to a file named
    // by its process id.
    pid_t socat =
        Spawn({"socat", "-u",
               "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,fork,reuseaddr,backlog=64",
               "SYSTEM:exec cat > '" + files.string() + "'/$$"},
              scratch.root, true);
    if (socat < 0 || !WaitFor([&] { return LoopbackAccepts(port); })) {
      state.SkipWithError("socat did not start (install it: apt-get install socat)");
      return;
    }
    bool ok = TimedPlayers(state, port, machine);
    ::kill(-socat, SIGTERM);
    Wait(socat);
    if (!ok || FolderBytes(files) != kPlayers * kBytesPerPlayer) {
      state.SkipWithError("not every byte was stored");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPlayers * kBytesPerPlayer);
}

BENCHMARK(BM_Receiver)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Socat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
