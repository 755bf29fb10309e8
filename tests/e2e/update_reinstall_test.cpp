// A packager runs "-install" again from a new folder while the service (stopped between its
// hourly runs) and the task were installed from the first: both move to the new program, the old
// copy can go, and the next firing of the task runs the new one.
#include <gtest/gtest.h>

#include "tests/e2e/update_machine.h"

namespace glint::testing {
namespace {

using UpdateReinstallTest = UpdateMachineTest;

TEST_F(UpdateReinstallTest, InstallFromANewFolderTakesEffect) {
  const std::filesystem::path programs = machine_root() / "drive_c/Program Files (x86)";
  const std::filesystem::path first = programs / "Glint/GlintPlayerUpdateService";
  const std::filesystem::path second = programs / "Glint 2/GlintPlayerUpdateService";
  for (const auto& copy : {first, second}) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(BuiltProgram("GlintPlayerUpdateService"), copy);
  }
  ASSERT_EQ(Service("-install", first).exit_code, 0);
  EnableVerboseSilentUpdates();
  ASSERT_EQ(Service("-install", second).exit_code, 0);

  std::string config = Tool({"service", "config", "TesselGlintPlayerUpdateSvc"}).output;
  EXPECT_NE(config.find("Glint 2\\GlintPlayerUpdateService"), std::string::npos) << config;
  std::string task = WideToUtf8(DecodeUtf16Le(
      ReadHostFile(machine_root() / "drive_c/Windows/System32/Tasks/Tessel Glint Player Updater")));
  EXPECT_NE(task.find("Glint 2\\GlintPlayerUpdateService</Command>"), std::string::npos) << task;
  std::string log = Log();
  // The stop that a stopped service did not need is no error.
  EXPECT_EQ(log.find("] 1226"), std::string::npos) << log;
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;

  std::filesystem::remove_all(first.parent_path());
  std::filesystem::remove(glint_folder_ / "GlintInstall32.log");
  Tool({"task", "advance", "1h"});
  ASSERT_TRUE(WaitUntil([&] { return Log().find("] 1620") != std::string::npos; },
                        std::chrono::seconds(60)))
      << Log();
  // The old copy is gone, so the run that began can only be the new program's.
  log = Log();
  EXPECT_NE(log.find("] 1608"), std::string::npos) << log;
  ASSERT_TRUE(WaitUntil([&] { return ServiceState() == SERVICE_STOPPED; }));
}

}  // namespace
}  // namespace glint::testing
