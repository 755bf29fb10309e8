// One processing pass over 20 intermediate files of about 5 MiB each (players' record streams
// with the repetition real use has: few user agents, the API names, a pool of log texts with
// some one-off ones), beside decoding the same bytes with the AMF3 library alone. The pass is
// extraction, folding and summary writing on an emulated machine; its peak heap use (counted
// through operator new, beyond what the benchmark itself holds) is reported against the largest
// file.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "amf/amf.h"
#include "common/api_text.h"
#include "common/wide_text.h"
#include "feedback/analytics/extraction.h"
#include "feedback/analytics/feedback_analytics.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/machine.h"
#include "platform/machine/setup.h"
#include "platform/windows.h"
#include "tests/feedback_analytics/streams/record_stream.h"

namespace {

std::atomic<std::int64_t> g_current{0};
std::atomic<std::int64_t> g_peak{0};

__attribute__((noinline)) void* Allocate(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr) {
    std::int64_t now = g_current += static_cast<std::int64_t>(malloc_usable_size(p));
    std::int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

__attribute__((noinline)) void Release(void* p) {
  if (p != nullptr) {
    g_current -= static_cast<std::int64_t>(malloc_usable_size(p));
    std::free(p);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = Allocate(size))
    return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = Allocate(size))
    return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Release(p);
}
void operator delete[](void* p) noexcept {
  Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p);
}

namespace {

namespace fs = std::filesystem;
using analytics_streams::RecordStream;

constexpr int kFiles = 20;
constexpr std::size_t kTargetSize = 5'000'000;

std::string PlayerFile(unsigned seed) {
  const std::vector<std::string> agents = {
      "Browser/120.0 (Windows NT 10.0; Win64; x64) Engine/537.36",
      "Browser/115.0 (Windows NT 6.1; WOW64) Engine/537.36", "Other/17.2 (Windows NT 10.0)",
      "Reader/3.1 (Windows NT 10.0; x64)"};
  const std::vector<std::string> versions = {"32.0.0.465", "32.0.0.453", "31.0.0.153"};
  const std::vector<std::string> modes = {"direct", "gpu", "window"};
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i)
    texts.push_back("Render fallback " + std::to_string(i) + ": surface lost, using software");
  RecordStream stream;
  for (int session = 0; stream.bytes().size() < kTargetSize; ++session) {
    seed = seed * 1103515245u + 12345u;
    stream.Record(".analytics.useragent", agents[(seed >> 8) % agents.size()])
        .Record(".analytics.player.version", versions[(seed >> 12) % versions.size()])
        .Record(".analytics.wmode", modes[(seed >> 16) % modes.size()])
        .Record(".analytics.glm.version", static_cast<std::int32_t>(1 + (seed >> 4) % 40))
        .Record(".analytics.cs.version", 3);
    for (int i = 0; i < 60; ++i) {
      seed = seed * 1103515245u + 12345u;
      stream.Record(".analytics.api", std::string(ApiNameTable()[(seed >> 8) % kApiCount]));
    }
    for (int i = 0; i < 4; ++i) {
      seed = seed * 1103515245u + 12345u;
      // One text in twenty is a one-off (a frame number), the rest come from the pool.
      std::string text = (seed >> 8) % 20 == 0
                             ? "Script timeout at frame " + std::to_string(session * 4 + i)
                             : texts[(seed >> 12) % texts.size()];
      stream.Record(".analytics.log", text);
    }
    stream.Session();
  }
  return stream.bytes();
}

struct Setup {
  fs::path root;
  std::vector<std::string> files;
  std::size_t largest = 0;
  std::string folder = "C:\\Users\\Bench\\FeedbackData";
  std::string day = folder + "\\Intermediate\\05-05-2024";

  Setup() {
    root = fs::temp_directory_path() / ("glint-bench-analytics-" + std::to_string(::getpid()));
    fs::create_directories(root);
    (void)glint::machine::InitializeMachine(root / "machine");
    ::setenv(glint::machine::kMachineEnvironmentVariable, (root / "machine").c_str(), 1);
    glint::platform::InitializeProcess({"bench_analytics", true});
    for (const std::string& path :
         {std::string("C:\\Users\\Bench"), folder, folder + "\\Intermediate", day})
      (void)CreateDirectoryW(ApiText(Utf8ToWide(path)), nullptr);
    for (int i = 0; i < kFiles; ++i) {
      files.push_back(PlayerFile(1000u + static_cast<unsigned>(i)));
      largest = std::max(largest, files.back().size());
    }
  }
  ~Setup() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  std::string DayPath(int i) const { return day + "\\file-" + std::to_string(i); }
  void PutFiles() const {
    for (int i = 0; i < kFiles; ++i) {
      HANDLE file = CreateFileW(ApiText(Utf8ToWide(DayPath(i))), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      DWORD written = 0;
      (void)WriteFile(file, files[i].data(), static_cast<DWORD>(files[i].size()), &written,
                      nullptr);
      CloseHandle(file);
    }
  }
  void RemoveSummaries() const {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW(ApiText(Utf8ToWide(folder + "\\FeedbackData*")), &data);
    if (find == INVALID_HANDLE_VALUE)
      return;
    do {
      (void)DeleteFileW(ApiText(Utf8ToWide(folder) + u"\\" + FromApi(data.cFileName)));
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  AnalyticsEnvironment Environment(std::size_t& traced, bool trace) const {
    AnalyticsEnvironment environment;
    environment.list_intermediate_files = [this] {
      std::vector<std::string> paths;
      for (int i = 0; i < kFiles; ++i)
        paths.push_back(DayPath(i));
      return paths;
    };
    environment.feedback_data_folder = folder;
    environment.list_daily_summary_files = [] { return std::vector<std::string>(); };
    environment.today = [] { return std::string("2024-05-06"); };
    environment.os_name = "Windows 10";
    environment.os_type = "x86_64";
    // The service prints the trace; here its text is built and counted.
    if (trace)
      environment.trace = [&traced](std::string_view text) { traced += text.size(); };
    return environment;
  }
};

const Setup& TheSetup() {
  static Setup setup;
  return setup;
}

void DecodeOnly(const std::string& bytes) {
  using namespace NativeAmf;
  ReferenceLookup lookup;
  ReferenceTable table;
  ClassListImpl classes(15, VarHashTable::kCaseSensitive);
  NativeAmfContext context(&table, &lookup, &classes, nullptr);
  DataInputBuffer input(&context, static_cast<std::uint32_t>(bytes.size()));
  (void)input.write(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  // The same treatment the pass gets: the whole stream is there, so the reader may free every
  // object nothing refers back to as soon as it has been read.
  input.endOfInput();
  while (input.available() > 0) {
    AmfValue* value = newValue();
    bool ok = readValue(input, *value) && !input.failed();
    freeValue(value);
    if (!ok)
      break;
  }
}

void BM_DecodeOnly(benchmark::State& state) {
  const Setup& setup = TheSetup();
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& file : setup.files) {
      DecodeOnly(file);
      bytes += file.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Throughputs of the pass and its anchor; the table's ratio is BM_PassBesideDecoding's.
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond)->MinTime(1.5);

void BM_ProcessingPass(benchmark::State& state) {
  const Setup& setup = TheSetup();
  std::size_t traced = 0;
  FeedbackAnalytics analytics(setup.Environment(traced, state.range(0) != 0));
  std::size_t bytes = 0;
  std::int64_t peak_over_base = 0;
  for (auto _ : state) {
    state.PauseTiming();
    setup.PutFiles();
    std::int64_t base = g_current.load();
    g_peak = base;
    state.ResumeTiming();
    analytics.ProcessIntermediateFolder();
    state.PauseTiming();
    peak_over_base = std::max(peak_over_base, g_peak.load() - base);
    setup.RemoveSummaries();
    // The same bytes as the decoding beside it counts, so that the two rates compare.
    for (const std::string& file : setup.files)
      bytes += file.size();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_over_base) / (1 << 20);
  state.counters["largest_file_MiB"] = static_cast<double>(setup.largest) / (1 << 20);
  state.counters["peak_per_largest"] =
      static_cast<double>(peak_over_base) / static_cast<double>(setup.largest);
}
// Argument: 0 as the service runs (nothing is connected to a service's standard output, so the
// trace is not built), 1 with the trace built (standard output connected, as when debugging).
BENCHMARK(BM_ProcessingPass)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.5);

// The pass and decoding the same bytes, in turns within one run, each timed by the CPU time it
// takes. On this machine kind the CPU time of the same work grows by half or more while other
// work runs (the cores are not independent), and that comes and goes within seconds: figures
// taken apart, even the medians of repetitions in a random order, can set a slow stretch of one
// against a fast stretch of the other. Each turn measures the two back to back, in the other
// order than the turn before (decoding first, then the pass first), and the median of the
// turns' ratios stands for the run; the fastest turns of each are reported beside it.
double CpuSeconds() {
  return static_cast<double>(std::clock()) / CLOCKS_PER_SEC;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t middle = values.size() / 2;
  return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

void BM_PassBesideDecoding(benchmark::State& state) {
  const Setup& setup = TheSetup();
  std::size_t traced = 0;
  FeedbackAnalytics analytics(setup.Environment(traced, state.range(0) != 0));
  auto decode = [&] {
    double start = CpuSeconds();
    for (const std::string& file : setup.files)
      DecodeOnly(file);
    return CpuSeconds() - start;
  };
  auto pass = [&] {
    double start = CpuSeconds();
    analytics.ProcessIntermediateFolder();
    return CpuSeconds() - start;
  };
  std::vector<double> decode_times;
  std::vector<double> pass_times;
  std::vector<double> ratios;
  for (auto _ : state) {
    setup.PutFiles();
    if (ratios.size() % 2 == 0) {
      decode_times.push_back(decode());
      pass_times.push_back(pass());
    } else {
      pass_times.push_back(pass());
      decode_times.push_back(decode());
    }
    setup.RemoveSummaries();
    ratios.push_back(pass_times.back() / decode_times.back());
  }
  double fastest_pass = *std::min_element(pass_times.begin(), pass_times.end());
  double fastest_decode = *std::min_element(decode_times.begin(), decode_times.end());
  state.counters["pass_per_decoding"] = Median(ratios);
  state.counters["fastest_pass_per_fastest_decoding"] = fastest_pass / fastest_decode;
  state.counters["fastest_pass_ms"] = 1000 * fastest_pass;
  state.counters["fastest_decoding_ms"] = 1000 * fastest_decode;
}
// Argument: as BM_ProcessingPass.
BENCHMARK(BM_PassBesideDecoding)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(10);

// Extraction and folding alone, from memory: the analytics work on top of decoding.
void BM_ExtractOnly(benchmark::State& state) {
  const Setup& setup = TheSetup();
  ApiCodeMap api;
  std::string os = "Windows 10";
  TraceBuffer trace(TraceSink{});
  ExtractionSettings settings{api, os, os, trace};
  for (auto _ : state) {
    AnalyticsAggregate aggregate;
    for (const std::string& file : setup.files)
      ExtractRecords(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), settings,
                     aggregate);
  }
}
BENCHMARK(BM_ExtractOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_DecodePeakHeap(benchmark::State& state) {
  const Setup& setup = TheSetup();
  std::int64_t peak_over_base = 0;
  for (auto _ : state) {
    std::int64_t base = g_current.load();
    g_peak = base;
    DecodeOnly(setup.files.front());
    peak_over_base = std::max(peak_over_base, g_peak.load() - base);
  }
  state.counters["peak_heap_MiB"] = static_cast<double>(peak_over_base) / (1 << 20);
}
BENCHMARK(BM_DecodePeakHeap)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
