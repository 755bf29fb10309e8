// glint-amfdump beside an AMF3 decoder from the npm registry running in node, both as programs on
// the same 5,253,120-byte stream (the largest intermediate file the feedback service accepts),
// each writing its JSON to /dev/null. The time is a run of the program, start to exit.
//
// The yardstick is the npm package amf3-ts, used as a black box: it is installed at bench time
// into a temporary folder (`npm install --prefix`), and a small script written there decodes the
// stream and prints it as JSON. Without node, npm or the registry the anchor is skipped and says
// why. Two things about the package shape the stream and the script, both seen from the outside:
// it reads one value per call, with string and class references that start afresh each time (the
// script therefore presents the stream's values as one array, a header of five bytes in front, so
// that references across records resolve); and it misreads sealed members, so the records are
// objects with dynamic members ({key, value}), the other form a player can send them in.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kStreamSize = 5253120;
constexpr char kPackage[] = "amf3-ts@1.1.0";

// Records as a player numbers them: strings and the one class description sent once, then by
// reference.
class RecordEncoder {
 public:
  void Record(const std::string& key, const std::string* text, std::int32_t number) {
    out_.push_back(0x0A);  // object
    if (!traitsSent_) {
      U29(0x0B);  // class description inline, dynamic, no sealed member
      Body("");   // anonymous
      traitsSent_ = true;
    } else {
      U29(0x01);  // the class description of index 0
    }
    Body("key");
    out_.push_back(0x06);
    Body(key);
    Body("value");
    if (text != nullptr) {
      out_.push_back(0x06);
      Body(*text);
    } else {
      out_.push_back(0x04);
      U29(static_cast<std::uint32_t>(number) & 0x1FFFFFFF);
    }
    Body("");  // end of the dynamic members
    ++values_;
  }
  std::vector<std::uint8_t>& bytes() { return out_; }
  std::size_t values() const { return values_; }
  void Pad(std::size_t size) {
    values_ += size - out_.size();
    out_.resize(size, 0x01);  // top-level nulls
  }
  void Truncate(std::size_t size, std::size_t values) {
    out_.resize(size);
    values_ = values;
  }

 private:
  void U29(std::uint32_t v) {
    if (v < 0x80) {
      out_.push_back(static_cast<std::uint8_t>(v));
    } else if (v < 0x4000) {
      out_.push_back(static_cast<std::uint8_t>(0x80 | (v >> 7)));
      out_.push_back(static_cast<std::uint8_t>(v & 0x7F));
    } else {
      out_.push_back(static_cast<std::uint8_t>(0x80 | (v >> 14)));
      out_.push_back(static_cast<std::uint8_t>(0x80 | ((v >> 7) & 0x7F)));
      out_.push_back(static_cast<std::uint8_t>(v & 0x7F));
    }
  }
  void Body(const std::string& text) {
    if (text.empty()) {
      U29(1);
      return;
    }
    auto found = strings_.find(text);
    if (found != strings_.end()) {
      U29(2 * found->second);
      return;
    }
    strings_.emplace(text, static_cast<std::uint32_t>(strings_.size()));
    U29(static_cast<std::uint32_t>(2 * text.size() + 1));
    out_.insert(out_.end(), text.begin(), text.end());
  }

  std::vector<std::uint8_t> out_;
  std::unordered_map<std::string, std::uint32_t> strings_;
  std::size_t values_ = 0;
  bool traitsSent_ = false;
};

// Sessions of records as the player sends them, to the stream's exact size.
RecordEncoder AnalyticsRecords() {
  RecordEncoder e;
  std::vector<std::string> apis;
  for (int i = 1; i <= 137; ++i)
    apis.push_back("glint.display::Class" + std::to_string(i));
  const std::string agents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Browser/120.0",
                                "Mozilla/5.0 (Windows NT 6.1) Other/115.0"};
  const std::string version = "32.0.0.465";
  const std::string modes[] = {"direct", "opaque", "window"};
  const std::string logs[] = {"Sandbox violation", "Render fallback", "Timeout"};
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int session = 0;; ++session) {
    std::size_t before = e.bytes().size();
    std::size_t values = e.values();
    e.Record(".tlm.version", nullptr, 3);
    e.Record(".analytics.useragent", &agents[session % 2], 0);
    e.Record(".analytics.player.version", &version, 0);
    e.Record(".analytics.wmode", &modes[session % 3], 0);
    e.Record(".analytics.glm.version", nullptr, 1 + session % 30);
    e.Record(".analytics.cs.version", nullptr, 3);
    for (int i = 0; i < 40; ++i)
      e.Record(".analytics.api", &apis[next() % apis.size()], 0);
    e.Record(".analytics.log", &logs[next() % 3], 0);
    if (e.bytes().size() > kStreamSize) {
      e.Truncate(before, values);
      e.Pad(kStreamSize);
      return e;
    }
  }
}

// Reads the file, puts an array header for `count` values in front and prints the values as JSON.
// Exits with 3 when the count decoded is not the count expected.
constexpr char kNodeScript[] = R"(const { AMF3 } = require('amf3-ts');
const fs = require('fs');
const bytes = fs.readFileSync(process.argv[2]);
const count = Number(process.argv[3]);
const v = 2 * count + 1;
const header = v < 0x200000
    ? [0x09, 0x80 | (v >> 14), 0x80 | ((v >> 7) & 0x7f), v & 0x7f, 0x01]
    : [0x09, 0x80 | (v >> 22), 0x80 | ((v >> 15) & 0x7f), 0x80 | ((v >> 8) & 0x7f), v & 0xff, 0x01];
const decoded = AMF3.parse(Buffer.concat([Buffer.from(header), bytes]));
const values = decoded[1];
if (!Array.isArray(values) || values.length !== count) {
  process.stderr.write('decoded ' + (Array.isArray(values) ? values.length : 'no array') + ' values\n');
  process.exit(3);
}
fs.writeSync(1, JSON.stringify(values));
)";

struct Run {
  int status = -1;
  double seconds = 0;
  double cpu_seconds = 0;
};

// Runs the program with standard output to `output`, standard error to `errors`.
Run RunProgram(const std::vector<std::string>& args,
               const std::string& output,
               const std::string& errors) {
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  for (auto& text : copy)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status))
      run.status = WEXITSTATUS(status);
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::string Quoted(const fs::path& path) {
  return "'" + path.string() + "'";
}

// The stream in a temporary folder, and the node side once it has been set up.
class Setup {
 public:
  Setup() {
    std::string pattern = (fs::temp_directory_path() / "glint-bench-amfdump-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    folder_ = pattern;
    RecordEncoder records = AnalyticsRecords();
    values_ = records.values();
    std::ofstream(stream(), std::ios::binary)
        .write(reinterpret_cast<const char*>(records.bytes().data()),
               static_cast<std::streamsize>(records.bytes().size()));
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }

  fs::path stream() const { return folder_ / "stream.amf"; }
  std::size_t values() const { return values_; }
  fs::path errors() const { return folder_ / "errors.txt"; }

  // Installs the package and writes the script; "" when ready, else why not.
  const std::string& PrepareNode() {
    if (!nodeTried_) {
      nodeTried_ = true;
      nodeProblem_ = InstallNodeDecoder();
    }
    return nodeProblem_;
  }
  fs::path script() const { return folder_ / "node" / "decode.js"; }

 private:
  std::string InstallNodeDecoder() {
    if (std::system("node --version > /dev/null 2>&1") != 0)
      return "node is not installed";
    if (std::system("npm --version > /dev/null 2>&1") != 0)
      return "npm is not installed";
    fs::path node = folder_ / "node";
    fs::create_directories(node);
    std::string install = "timeout 300 npm install --prefix " + Quoted(node) + " " + kPackage +
                          " --no-audit --no-fund --loglevel=error > " +
                          Quoted(folder_ / "npm.txt") + " 2>&1";
    if (std::system(install.c_str()) != 0)
      return std::string("npm could not install ") + kPackage + " (is the npm registry reachable?)";
    std::ofstream(script()) << kNodeScript;
    return {};
  }

  fs::path folder_;
  std::size_t values_ = 0;
  bool nodeTried_ = false;
  std::string nodeProblem_;
};

Setup& TheSetup() {
  static Setup setup;
  return setup;
}

// Times runs of the program; a first run, untimed, must succeed and write a document.
void TimeProgram(benchmark::State& state, const std::vector<std::string>& args, int expected) {
  Setup& setup = TheSetup();
  fs::path check = setup.stream().parent_path() / "check.json";
  Run first = RunProgram(args, check.string(), setup.errors().string());
  std::error_code error;
  std::uintmax_t written = fs::file_size(check, error);
  fs::remove(check, error);
  if (first.status != expected || written < kStreamSize) {
    state.SkipWithError(("the program failed (exit status " + std::to_string(first.status) + ", " +
                         std::to_string(written) + " bytes written)")
                            .c_str());
    return;
  }
  double cpu = 0;
  for (auto _ : state) {
    Run run = RunProgram(args, "/dev/null", setup.errors().string());
    if (run.status != expected) {
      state.SkipWithError("a run failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    cpu += run.cpu_seconds;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kStreamSize));
  state.counters["cpu_s_per_run"] = cpu / static_cast<double>(state.iterations());
  state.counters["json_MB"] = static_cast<double>(written) / 1e6;
}

void BM_AmfDump(benchmark::State& state) {
  TimeProgram(state, {std::string(GLINT_BIN_DIR) + "/glint-amfdump", TheSetup().stream()}, 0);
}
BENCHMARK(BM_AmfDump)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NodeAmfDecoder(benchmark::State& state) {
  Setup& setup = TheSetup();
  const std::string& problem = setup.PrepareNode();
  if (!problem.empty()) {
    state.SkipWithError((problem + ": the anchor is not measured").c_str());
    return;
  }
  TimeProgram(
      state,
      {"node", setup.script().string(), setup.stream().string(), std::to_string(setup.values())},
      0);
}
BENCHMARK(BM_NodeAmfDecoder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
