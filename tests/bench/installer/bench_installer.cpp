// Peak memory of one installer download: a signed installer of about 200 MiB is received to
// disk as it arrives, read back in pieces through the streamed signature check, its content
// written to a file beside it and moved into place once accepted. The figure that counts is what
// the download adds to the process's peak resident memory, beside the file's size: it stays the
// same whatever the size (the pieces, the test host's buffers in this same process, and the
// message's certificates and signer infos), so the ratio falls as installers grow.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/wide_text.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/machine.h"
#include "platform/machine/setup.h"
#include "platform/windows.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_host.h"
#include "update/engine/installer_download.h"
#include "update/engine/update_run_context.h"

namespace {

constexpr std::size_t kInstallerSize = 200u << 20;

double PeakRssMiB() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Signs with the build's development CA in child processes, so that making the 200 MiB
// message does not count towards this process's peak.
bool MakeSignedInstaller(const std::filesystem::path& folder, const std::filesystem::path& out) {
  std::filesystem::path content = folder / "installer.bin";
  {
    std::ofstream file(content, std::ios::binary);
    std::string block(1 << 20, 'i');
    for (std::size_t i = 0; i < kInstallerSize / block.size(); ++i)
      file.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  std::filesystem::path ca = std::filesystem::path(GLINT_BUILD_DIR) / "dev-ca";
  glint::testing::ProgramOptions options;
  options.deadline = std::chrono::seconds(300);
  auto sign = glint::testing::BuiltProgram("glint-sign");
  auto issued = glint::testing::RunBuiltProgram(
      sign,
      {"issue", "--ca-key", (ca / "ca.key").string(), "--ca-cert", (ca / "ca.der").string(),
       "--name", "Bench Signer", "--out-key", (folder / "signer.key").string(), "--out-cert",
       (folder / "signer.der").string()},
      options);
  auto signed_run = glint::testing::RunBuiltProgram(
      sign,
      {"sign", "--key", (folder / "signer.key").string(), "--cert",
       (folder / "signer.der").string(), "--in", content.string(), "--out", out.string()},
      options);
  std::filesystem::remove(content);
  return issued.exit_code == 0 && signed_run.exit_code == 0;
}

void BM_InstallerDownloadPeakMemory(benchmark::State& state) {
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-bench-XXXXXX").string();
  std::filesystem::path root = ::mkdtemp(pattern.data());
  (void)glint::machine::InitializeMachine(root / "machine");
  ::setenv(glint::machine::kMachineEnvironmentVariable, (root / "machine").c_str(), 1);
  glint::platform::InitializeProcess({"bench_installer", true});
  SetCurrentDirectoryW(u"C:\\Windows\\System32");
  glint::testing::TestHost host({{WideToUtf8(DefaultDownloadHost())}, true});
  host.AllowAnyRequests();
  if (!host.Start() || !MakeSignedInstaller(root, host.root() / "big_sgn.z")) {
    state.SkipWithError("cannot set up the download host");
    return;
  }
  EditionUpdateInfo record;
  record.edition = PlayerEdition::kPlugin;
  record.installerPath = u"/big_sgn.z";
  double before = PeakRssMiB();
  bool ok = true;
  for (auto _ : state)
    ok = ok && DownloadInstaller(record);
  if (!ok)
    state.SkipWithError("the download failed");
  double peak = PeakRssMiB();
  double installer = static_cast<double>(kInstallerSize >> 20);
  state.counters["installer_MiB"] = installer;
  state.counters["peak_rss_MiB"] = peak;
  state.counters["peak_rss_before_MiB"] = before;
  // What the download itself added to the process's peak, beside the file's size.
  state.counters["peak_growth_MiB"] = peak - before;
  state.counters["peak_per_file"] = (peak - before) / installer;
  host.Stop();
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_InstallerDownloadPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
