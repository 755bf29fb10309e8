// Decode throughput of the AMF3 library on a full-size analytics stream (5,253,120 bytes, the
// largest intermediate file the feedback service accepts) and on nested object/array graphs, with
// the peak heap use of one decode (counted through operator new, the decoder's buffer included)
// and the resident memory the process keeps once the decode is torn down. The stream is fed to the
// decoder in pieces, as the service reads a file; its source stands for the file and is not
// counted. Second argument: 1 when the whole stream is declared before decoding (as the service
// decodes), 0 when not (the nested graphs only).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

#include "amf/amf.h"

namespace {

std::atomic<int64_t> g_current{0};
std::atomic<int64_t> g_peak{0};
// Counting costs two malloc_usable_size calls per allocation; the timed runs switch it off.
std::atomic<bool> g_counting{true};

// Out of line: inlined into the replaced operators, GCC takes free() for a mismatched pair.
__attribute__((noinline)) void* Allocate(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p != nullptr && g_counting.load(std::memory_order_relaxed)) {
    int64_t now = g_current += static_cast<int64_t>(malloc_usable_size(p));
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
  }
  return p;
}

__attribute__((noinline)) void Free(void* p) {
  if (p != nullptr) {
    if (g_counting.load(std::memory_order_relaxed)) {
      g_current -= static_cast<int64_t>(malloc_usable_size(p));
    }
    std::free(p);
  }
}

}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}

namespace {

using namespace NativeAmf;
using Bytes = std::vector<uint8_t>;

constexpr size_t kStreamSize = 5253120;

// A minimal encoder with a string table, as a player numbers its strings.
class Encoder {
 public:
  void u29(uint32_t v) {
    if (v < 0x80) {
      out.push_back(static_cast<uint8_t>(v));
    } else if (v < 0x4000) {
      out.push_back(static_cast<uint8_t>(0x80 | (v >> 7)));
      out.push_back(static_cast<uint8_t>(v & 0x7f));
    } else {
      out.push_back(static_cast<uint8_t>(0x80 | (v >> 14)));
      out.push_back(static_cast<uint8_t>(0x80 | ((v >> 7) & 0x7f)));
      out.push_back(static_cast<uint8_t>(v & 0x7f));
    }
  }
  void body(const std::string& text) {
    if (text.empty()) {
      u29(1);
      return;
    }
    auto found = strings_.find(text);
    if (found != strings_.end()) {
      u29(2 * found->second);
      return;
    }
    strings_.emplace(text, static_cast<uint32_t>(strings_.size()));
    u29(static_cast<uint32_t>(2 * text.size() + 1));
    out.insert(out.end(), text.begin(), text.end());
  }
  void string(const std::string& text) {
    out.push_back(kMarkerString);
    body(text);
  }
  void integer(int32_t v) {
    out.push_back(kMarkerInteger);
    u29(static_cast<uint32_t>(v) & 0x1fffffff);
  }
  uint32_t nextObject() { return objects_++; }

  Bytes out;

 private:
  std::unordered_map<std::string, uint32_t> strings_;
  uint32_t objects_ = 0;
};

// One analytics record: an object of the anonymous sealed class (key, value).
void Record(Encoder& e,
            bool& traitsSent,
            const std::string& key,
            const std::string* text,
            int32_t number) {
  e.out.push_back(kMarkerObject);
  if (!traitsSent) {
    e.u29(0x23);
    e.body("");
    e.body("key");
    e.body("value");
    traitsSent = true;
  } else {
    e.u29(0x01);
  }
  e.nextObject();
  e.string(key);
  if (text != nullptr) {
    e.string(*text);
  } else {
    e.integer(number);
  }
}

Bytes AnalyticsStream() {
  Encoder e;
  bool traits = false;
  std::vector<std::string> apis;
  for (int i = 1; i <= 137; ++i) {
    apis.push_back("glint.display::Class" + std::to_string(i));
  }
  const std::string agents[] = {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Browser/120.0",
                                "Mozilla/5.0 (Windows NT 6.1) Other/115.0"};
  const std::string version = "32.0.0.465";
  const std::string modes[] = {"direct", "opaque", "window"};
  const std::string logs[] = {"Sandbox violation", "Render fallback", "Timeout"};
  uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int session = 0;; ++session) {
    size_t before = e.out.size();
    Record(e, traits, ".tlm.version", nullptr, 3);
    Record(e, traits, ".analytics.useragent", &agents[session % 2], 0);
    Record(e, traits, ".analytics.player.version", &version, 0);
    Record(e, traits, ".analytics.wmode", &modes[session % 3], 0);
    Record(e, traits, ".analytics.glm.version", nullptr, static_cast<int32_t>(1 + session % 30));
    Record(e, traits, ".analytics.cs.version", nullptr, 3);
    for (int i = 0; i < 40; ++i) {
      Record(e, traits, ".analytics.api", &apis[next() % apis.size()], 0);
    }
    Record(e, traits, ".analytics.log", &logs[next() % 3], 0);
    if (e.out.size() > kStreamSize) {
      // Drop the session that did not fit and pad with top-level nulls to the exact size.
      e.out.resize(before);
      e.out.resize(kStreamSize, kMarkerNull);
      break;
    }
  }
  return e.out;
}

// Nested graphs: objects holding arrays of objects, numeric vectors, dictionaries and
// back-references, four levels deep.
void Node(Encoder& e, bool& traits, int depth, int& serial) {
  e.out.push_back(kMarkerObject);
  uint32_t self = e.nextObject();
  if (!traits) {
    e.u29(0x0b);  // dynamic anonymous class
    e.body("");
    traits = true;
  } else {
    e.u29(0x01);
  }
  e.body("id");
  e.integer(serial++);
  e.body("name");
  e.string("node-" + std::to_string(serial));
  e.body("values");
  e.out.push_back(kMarkerVectorDouble);
  e.nextObject();
  e.u29(2 * 4 + 1);
  e.out.push_back(0);
  for (int i = 0; i < 4; ++i) {
    e.out.insert(e.out.end(), {0x3f, 0xf0, 0, 0, 0, 0, 0, static_cast<uint8_t>(i)});
  }
  e.body("children");
  e.out.push_back(kMarkerArray);
  e.nextObject();
  int children = depth > 0 ? 3 : 0;
  e.u29(static_cast<uint32_t>(2 * (children + 2) + 1));
  e.body("kind");
  e.string(depth % 2 ? "branch" : "leaf");
  e.u29(1);
  for (int i = 0; i < children; ++i) {
    Node(e, traits, depth - 1, serial);
  }
  e.integer(depth);
  e.out.push_back(kMarkerObject);  // back-reference to this node: a cycle
  e.u29(2 * self);
  e.body("meta");
  e.out.push_back(kMarkerDictionary);
  e.nextObject();
  e.u29(2 * 2 + 1);
  e.out.push_back(0);
  e.string("depth");
  e.integer(depth);
  e.integer(serial);
  e.string("x");
  e.u29(1);  // end of dynamic members
}

Bytes GraphStream(size_t size) {
  Encoder e;
  bool traits = false;
  int serial = 0;
  while (e.out.size() < size) {
    Node(e, traits, 4, serial);
  }
  return e.out;
}

struct DecodeStats {
  size_t values = 0;
  int64_t peak = 0;
};

// Resident bytes of the process.
int64_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0;
  long resident = 0;
  if (statm != nullptr) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
      resident = 0;
    }
    std::fclose(statm);
  }
  return static_cast<int64_t>(resident) * 4096;
}

DecodeStats Decode(const Bytes& bytes, bool wholeStreamKnown) {
  int64_t base = g_current.load();
  g_peak = base;
  DecodeStats stats;
  {
    auto lookup = std::make_unique<ReferenceLookup>();
    auto table = std::make_unique<ReferenceTable>();
    auto classes = std::make_unique<ClassListImpl>(15, VarHashTable::kCaseSensitive);
    NativeAmfContext context(table.get(), lookup.get(), classes.get(), nullptr);
    DataInputBuffer input(&context, static_cast<uint32_t>(bytes.size()));
    constexpr size_t kPiece = 64 * 1024;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      size_t n = std::min(kPiece, bytes.size() - at);
      (void)input.write(bytes.data() + at, static_cast<uint32_t>(n));
    }
    if (wholeStreamKnown) {
      input.endOfInput();
    }
    while (input.available() > 0) {
      AmfValue* value = newValue();
      bool ok = readValue(input, *value);
      if (ok && value->type == kMarkerObject) {
        // What the extraction looks at: the class and the key member.
        auto* object = static_cast<NativeObject*>(value->object);
        NativeClassInfo* info = object->classInfo();
        if (info != nullptr && info->memberCount() == 2) {
          benchmark::DoNotOptimize(object->sealedMember(info->memberName(0)));
        }
      }
      freeValue(value);
      if (!ok) {
        std::fprintf(stderr, "decode stopped: error %d\n", static_cast<int>(input.error()));
        break;
      }
      ++stats.values;
    }
  }
  stats.peak = g_peak.load() - base;
  return stats;
}

// Argument 0: 0 timed with allocation counting off, 1 counted for the memory figures.
void Run(benchmark::State& state, const Bytes& bytes) {
  DecodeStats stats;
  bool counting = state.range(0) != 0;
  bool wholeStreamKnown = state.range(1) != 0;
  int64_t residentBefore = ResidentBytes();
  for (auto _ : state) {
    g_counting = counting;
    stats = Decode(bytes, wholeStreamKnown);
    g_counting = true;
  }
  int64_t residentAfter = ResidentBytes();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["values"] = static_cast<double>(stats.values);
  state.counters["input_MB"] = static_cast<double>(bytes.size()) / 1e6;
  if (counting) {
    state.counters["peak_heap_MB"] = static_cast<double>(stats.peak) / 1e6;
    state.counters["peak_per_input"] =
        static_cast<double>(stats.peak) / static_cast<double>(bytes.size());
  }
  // What the process still holds once everything decoded is gone (the source excluded).
  state.counters["kept_after_teardown_MB"] =
      static_cast<double>(residentAfter - residentBefore) / 1e6;
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_MB"] = static_cast<double>(usage.ru_maxrss) / 1e3;
}

void BM_AnalyticsStream(benchmark::State& state) {
  static const Bytes bytes = AnalyticsStream();
  Run(state, bytes);
}
// The service reads a whole intermediate file before it decodes it, so it always declares the end
// of input (which lets the reader free what nothing refers back to); the stream is measured so.
BENCHMARK(BM_AnalyticsStream)->Args({0, 1})->Args({1, 1})->Unit(benchmark::kMillisecond);

void BM_NestedGraphs(benchmark::State& state) {
  static const Bytes bytes = GraphStream(1 << 20);
  Run(state, bytes);
}
BENCHMARK(BM_NestedGraphs)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
