// Throughput of ComputeFileSha256 (1 KiB reads through the emulated file and CryptoAPI calls)
// on a file of a few hundred MiB, beside `openssl dgst -sha256` on the same file. The openssl
// figure is measured once and reported as a counter, so both appear in one table.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/kernel32/process_state.h"
#include "platform/machine/setup.h"
#include "update/engine/download_verifier.h"

namespace {

constexpr std::size_t kFileSize = 256u * 1024 * 1024;

struct Fixture {
  std::filesystem::path root;
  std::filesystem::path host_file;
  double openssl_bytes_per_second = 0;

  Fixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glint-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    if (!glint::machine::InitializeMachine(root))
      std::abort();
    ::setenv("GLINT_MACHINE", root.c_str(), 1);
    glint::platform::InitializeProcess({"bench_sha256", true});
    host_file = root / "drive_c/Windows/Temp/big.bin";
    std::ofstream out(host_file, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i)
      block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::size_t written = 0; written < kFileSize; written += block.size())
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.close();
    MeasureOpenssl();
  }
  ~Fixture() { std::filesystem::remove_all(root); }

  void MeasureOpenssl() {
    std::string command = "openssl dgst -sha256 '" + host_file.string() + "' > /dev/null";
    double best = 0;
    for (int i = 0; i < 3; ++i) {
      auto start = std::chrono::steady_clock::now();
      if (std::system(command.c_str()) != 0)
        return;
      std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      best = std::max(best, static_cast<double>(kFileSize) / took.count());
    }
    openssl_bytes_per_second = best;
  }
};

// A function-local static, so that its folder (a few hundred MiB) is removed when the program
// exits.
Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ComputeFileSha256(benchmark::State& state) {
  Fixture& fixture = Shared();
  for (auto _ : state) {
    DownloadVerifier verifier;
    char hex[65];
    int code = 0;
    DWORD error = 0;
    if (!verifier.ComputeFileSha256(u"C:\\Windows\\Temp\\big.bin", false, hex, code, error))
      state.SkipWithError("hashing failed");
    benchmark::DoNotOptimize(hex);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
  state.counters["openssl_MiB_per_s"] = fixture.openssl_bytes_per_second / (1024.0 * 1024.0);
}
BENCHMARK(BM_ComputeFileSha256)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
