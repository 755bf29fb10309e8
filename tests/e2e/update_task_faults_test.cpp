// Task Scheduler methods are fault sites like any Windows call: an administrator plants them with
// glint-machine fault add (the tool refused them while its list was kept by hand), and
// "-install" reports the step that failed with its own code.
#include <gtest/gtest.h>

#include "tests/e2e/update_machine.h"

namespace glint::testing {
namespace {

using UpdateTaskFaultsTest = UpdateMachineTest;

TEST_F(UpdateTaskFaultsTest, EachPlantedTaskSchedulerMethodFailsItsStep) {
  struct Case {
    const char* method;
    const char* code;  // the install log's code for that step of "-install"
  };
  const Case cases[] = {
      {"ITaskService::Connect", "1261"},
      {"ITaskService::GetFolder", "1262"},
      {"ITaskService::NewTask", "1271"},
      {"ITaskDefinition::get_Triggers", "1279"},
      {"IRepetitionPattern::put_Interval", "1287"},
      {"IExecAction::put_Path", "1291"},
  };
  for (const auto& c : cases) {
    Tool({"fault", "clear"});
    Tool({"fault", "add", c.method, "error=5", "process=GlintPlayerUpdateService"});
    std::filesystem::remove(glint_folder_ / "GlintInstall32.log");
    EXPECT_EQ(Service("-install").exit_code, 0) << c.method;
    EXPECT_NE(Log().find("[error] " + std::string(c.code) + " "), std::string::npos)
        << c.method << "\n"
        << Log();
    // The planted entry was used up by the call it names.
    EXPECT_EQ(Tool({"fault", "list"}).output, "") << c.method;
    EXPECT_EQ(Service("-uninstall").exit_code, 0);
  }
}

TEST_F(UpdateTaskFaultsTest, UnknownNamesAreStillRefused) {
  ProgramOptions options;
  options.machine = machine_root();
  auto run = RunBuiltProgram(BuiltProgram("glint-machine"),
                             {"fault", "add", "ITaskService::Connekt", "error=5"}, options);
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_NE(run.output.find("no call or allocation site is named ITaskService::Connekt"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(Tool({"fault", "list"}).output, "");
}

}  // namespace
}  // namespace glint::testing
