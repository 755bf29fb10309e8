// A fresh machine for end-to-end runs of the update service as real processes: the machine tool,
// the program's switches from a console in the system folder, the service's state and the
// install log beside the policy file.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/wide_text.h"
#include "platform/advapi32/services.h"
#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {

inline constexpr const char* kUpdatePrefix = "/pub/glintplayer/update/current/sau/";

class UpdateMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(false);
    ASSERT_TRUE(machine::SetClock(1765789200LL * 1000000000));  // 2025-12-15 09:00 UTC
    glint_folder_ = machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
    std::filesystem::create_directories(glint_folder_);
  }

  ProgramRun Tool(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    ProgramRun run = RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    return run;
  }
  // Runs `program` (the built one by default) with one switch from the system folder.
  ProgramRun Service(
      const std::string& argument,
      const std::filesystem::path& program = BuiltProgram("GlintPlayerUpdateService")) {
    ProgramOptions options;
    options.machine = machine_root();
    options.windows_directory = "C:\\Windows\\System32";
    return RunBuiltProgram(program, {argument}, options);
  }
  std::string RegistryText(const std::string& key) {
    return Tool({"reg", "query", key, "--view", "32"}).output;
  }
  SERVICE_STATUS ServiceStatus() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, u"TesselGlintPlayerUpdateSvc", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    if (service != nullptr)
      QueryServiceStatus(service, &status);
    if (service != nullptr)
      CloseServiceHandle(service);
    if (scm != nullptr)
      CloseServiceHandle(scm);
    return status;
  }
  DWORD ServiceState() { return ServiceStatus().dwCurrentState; }
  // Silent updating and verbose logging, as an administrator turns them on.
  void EnableVerboseSilentUpdates() {
    EXPECT_EQ(Service("-setSilentAutoUpdate").exit_code, 0);
    WriteHostFile(glint_folder_ / "mms.cfg",
                  ReadHostFile(glint_folder_ / "mms.cfg") + "SilentAutoUpdateVerboseLogging=1\r\n");
  }
  void InstallPlugin(const std::string& version) {
    Tool({"reg", "add", "HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin", "Version", "REG_SZ",
          version, "--view", "32"});
    Tool({"reg", "add", "HKLM\\SOFTWARE\\Quillmark\\GlintPlayerPlugin", "PlayerPath", "REG_SZ",
          "C:\\Windows\\SysWOW64\\Quillmk\\Glint\\GlintPlugin32.dll", "--view", "32"});
  }
  std::string Log() {
    return WideToUtf8(DecodeUtf16Le(ReadHostFile(glint_folder_ / "GlintInstall32.log")));
  }
  // Starts the installed service through the SCM and waits until its run has ended.
  void RunServiceOnce() {
    ASSERT_EQ(ServiceState(), static_cast<DWORD>(SERVICE_STOPPED));
    std::filesystem::remove(glint_folder_ / "GlintInstall32.log");
    Tool({"service", "start", "TesselGlintPlayerUpdateSvc"});
    ASSERT_TRUE(WaitUntil([&] { return Log().find("] 1620") != std::string::npos; },
                          std::chrono::seconds(60)))
        << Log();
    ASSERT_TRUE(WaitUntil([&] { return ServiceState() == SERVICE_STOPPED; }));
  }

  std::filesystem::path glint_folder_;
};

}  // namespace glint::testing
