// The scheduled update task: creation on a clean machine, the refresh of an existing task, its
// deletion, and every logged failure through the fault plan.
#include <gtest/gtest.h>

#include <regex>

#include "platform/machine/fault_plan.h"
#include "platform/taskschd/task_model.h"
#include "platform/taskschd/taskschd.h"
#include "tests/update/service_host_support.h"
#include "update/task/update_task.h"

namespace glint::testing {
namespace {

constexpr const char16_t* kProgram =
    u"C:\\Program Files (x86)\\Glint\\GlintPlayerUpdateService.exe";

class UpdateTaskTest : public UpdateServiceMachineTest {
 protected:
  std::filesystem::path TaskFile() {
    return machine_root() / "drive_c/Windows/System32/Tasks/Tessel Glint Player Updater";
  }
  std::string TaskXml() {
    std::u16string text = DecodeUtf16Le(ReadHostFile(TaskFile()).substr(2));
    return platform::ToUtf8(text);
  }
  platform::tasks::Definition Stored() {
    platform::tasks::Definition d;
    EXPECT_EQ(platform::tasks::LoadTask(kUpdateTaskName, d), S_OK);
    return d;
  }
  // A task as another tool might have left it: a daily trigger every two hours.
  void StoreTask(bool with_trigger) {
    platform::tasks::Definition d;
    d.registration.author = u"Someone";
    d.registration.description = u"Kept as it is";
    if (with_trigger) {
      auto trigger = std::make_shared<platform::tasks::Trigger>();
      trigger->type = TASK_TRIGGER_DAILY;
      trigger->start_boundary = u"2000-01-01T00:42:00Z";
      trigger->repetition.interval = u"PT2H";
      trigger->repetition.duration = u"P1D";
      d.triggers.push_back(trigger);
    }
    auto action = std::make_shared<platform::tasks::ExecAction>();
    action->path = u"C:\\Old\\Updater.exe";
    d.actions.push_back(action);
    d.settings.compatibility = TASK_COMPATIBILITY_V2_1;
    ASSERT_TRUE(platform::tasks::SaveTask(kUpdateTaskName, d));
  }
  bool Create() {
    platform::ResetComSecurityForTesting();
    return CreateUpdateTask(kProgram);
  }
};

TEST_F(UpdateTaskTest, NewTaskOnACleanMachine) {
  ASSERT_TRUE(Create());
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"1627"});
  std::string bytes = ReadHostFile(TaskFile());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");  // UTF-16LE with a byte-order mark
  std::string xml = TaskXml();
  EXPECT_NE(xml.find("<Task version=\"1.2\""), std::string::npos);
  EXPECT_NE(xml.find("<Author>Tessel Systems Incorporated</Author>"), std::string::npos);
  EXPECT_NE(xml.find("<Description>This task keeps your Tessel Glint Player installation up to "
                     "date"),
            std::string::npos);
  EXPECT_NE(xml.find("<CalendarTrigger id=\"UpdateTrigger\">"), std::string::npos);
  EXPECT_TRUE(std::regex_search(
      xml, std::regex("<StartBoundary>2000-01-01T00:[0-5][0-9]:00Z</StartBoundary>")));
  EXPECT_NE(xml.find("<UserId>S-1-5-18</UserId>"), std::string::npos);
  EXPECT_EQ(xml.find("<Arguments>"), std::string::npos);
  EXPECT_EQ(xml.find("<WorkingDirectory>"), std::string::npos);

  auto d = Stored();
  ASSERT_EQ(d.triggers.size(), 1u);
  EXPECT_EQ(d.triggers[0]->type, TASK_TRIGGER_DAILY);
  EXPECT_EQ(d.triggers[0]->days_interval, 1);
  EXPECT_EQ(d.triggers[0]->repetition.interval, u"PT1H");
  EXPECT_EQ(d.triggers[0]->repetition.duration, u"P1D");
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0]->path, kProgram);
  EXPECT_TRUE(d.actions[0]->arguments.empty());
  EXPECT_TRUE(d.settings.start_when_available);
  EXPECT_FALSE(d.settings.disallow_start_if_on_batteries);
  EXPECT_TRUE(d.settings.run_only_if_network_available);
  EXPECT_EQ(d.settings.compatibility, TASK_COMPATIBILITY_V2);
  EXPECT_EQ(d.settings.execution_time_limit, u"PT72H");  // the default stays
}

// An existing task keeps its schedule, author and description; its interval, two settings and
// the program its action runs (another folder's copy, here) are brought up to date.
TEST_F(UpdateTaskTest, AnExistingTaskGetsItsIntervalSettingsAndProgramRefreshed) {
  StoreTask(true);
  ASSERT_TRUE(Create());
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"1626"});
  auto d = Stored();
  ASSERT_EQ(d.triggers.size(), 1u);
  EXPECT_EQ(d.triggers[0]->repetition.interval, u"PT1H");
  EXPECT_EQ(d.triggers[0]->start_boundary, u"2000-01-01T00:42:00Z");
  ASSERT_EQ(d.actions.size(), 1u);
  EXPECT_EQ(d.actions[0]->path, kProgram);
  EXPECT_EQ(d.registration.description, u"Kept as it is");
  EXPECT_EQ(d.registration.author, u"Someone");
  EXPECT_TRUE(d.settings.start_when_available);
  EXPECT_EQ(d.settings.compatibility, TASK_COMPATIBILITY_V2);
}

TEST_F(UpdateTaskTest, AnExistingTaskWithoutTriggersIsLeftAlone) {
  StoreTask(false);
  std::string before = ReadHostFile(TaskFile());
  EXPECT_FALSE(Create());
  ASSERT_EQ(LogMessages().size(), 1u);
  EXPECT_TRUE(Logged("1266"));
  EXPECT_EQ(ReadHostFile(TaskFile()), before);
}

TEST_F(UpdateTaskTest, DeleteRemovesTheTaskAndAnAbsentTaskIsNotLogged) {
  platform::ResetComSecurityForTesting();
  EXPECT_FALSE(DeleteUpdateTask());
  EXPECT_TRUE(LogMessages().empty());
  ASSERT_TRUE(Create());
  platform::ResetComSecurityForTesting();
  EXPECT_TRUE(DeleteUpdateTask());
  EXPECT_FALSE(std::filesystem::exists(TaskFile()));
}

TEST_F(UpdateTaskTest, StartMinuteComesFromTheRandomSource) {
  for (int i = 0; i < 20; ++i) {
    std::u16string boundary = UpdateTaskStartBoundary();
    EXPECT_TRUE(
        std::regex_match(platform::ToUtf8(boundary), std::regex("2000-01-01T00:[0-5][0-9]:00Z")));
  }
  // A digit whose random value cannot be had stays 0.
  ASSERT_TRUE(machine::AddFault({"rand_s", 22, 0, 1, "", ""}));
  EXPECT_EQ(UpdateTaskStartBoundary().substr(0, 15), u"2000-01-01T00:0");
  ASSERT_TRUE(machine::AddFault({"rand_s", 22, 1, 1, "", ""}));
  EXPECT_EQ(UpdateTaskStartBoundary()[15], u'0');
}

TEST_F(UpdateTaskTest, MissingLocalization) {
  ASSERT_TRUE(machine::AddFault({"LoadStringW", 1814, 0, 1, "", "110"}));
  ASSERT_TRUE(Create());
  EXPECT_EQ(Stored().registration.description, u"MISSING LOCALIZATION");
}

TEST_F(UpdateTaskTest, TranslatedDescriptionFollowsTheUiLanguage) {
  SetProfile("windows", "ui_language", "1031");
  ASSERT_TRUE(Create());
  EXPECT_EQ(Stored().registration.description.substr(0, 18), u"Diese Aufgabe hält");
}

struct FaultCase {
  const char* call;
  const char* code;  // logged code; empty: none
  bool result;
  bool existing;  // run against an existing task
};

TEST_F(UpdateTaskTest, EveryFailureIsLoggedWithItsCode) {
  const FaultCase cases[] = {
      {"CoInitializeEx", "1258", false, false},
      {"CoInitializeSecurity", "1259", false, false},
      {"CoCreateInstance", "1260", false, false},
      {"ITaskService::Connect", "1261", false, false},
      {"ITaskService::GetFolder", "1262", false, false},
      {"IRegisteredTask::get_Definition", "1263", false, true},
      {"ITaskDefinition::get_Triggers", "1264", false, true},
      {"ITriggerCollection::get_Count", "1265", false, true},
      {"ITriggerCollection::get_Item", "1267", false, true},
      {"ITrigger::get_Repetition", "1268", false, true},
      {"IRepetitionPattern::put_Interval", "1269", false, true},
      {"ITaskFolder::RegisterTaskDefinition", "1270", false, true},
      {"ITaskDefinition::get_Settings", "1272", false, true},
      {"ITaskSettings::put_Compatibility", "1273", true, true},
      {"ITaskSettings::put_StartWhenAvailable", "", false, true},
      // The action's program is refreshed as it goes: a failure is logged, the rest registered.
      {"ITaskDefinition::get_Actions", "1288", true, true},
      {"IActionCollection::get_Item", "1289", true, true},
      {"IAction::QueryInterface", "1290", true, true},
      {"IExecAction::put_Path", "1291", true, true},
      {"ITaskService::NewTask", "1271", false, false},
      {"ITaskDefinition::get_Settings", "1272", false, false},
      {"ITaskSettings::put_StartWhenAvailable", "", false, false},
      {"ITaskSettings::put_Compatibility", "1273", true, false},
      {"ITaskSettings::put_DisallowStartIfOnBatteries", "1274", true, false},
      {"ITaskSettings::put_RunOnlyIfNetworkAvailable", "1275", true, false},
      {"ITaskDefinition::get_RegistrationInfo", "1276", false, false},
      {"IRegistrationInfo::put_Author", "1277", false, false},
      {"IRegistrationInfo::put_Description", "1278", false, false},
      {"ITaskDefinition::get_Triggers", "1279", false, false},
      {"ITriggerCollection::Create", "1280", false, false},
      {"ITrigger::QueryInterface", "1281", false, false},
      {"ITrigger::put_Id", "1282", true, false},
      {"ITrigger::put_StartBoundary", "1283", true, false},
      {"IDailyTrigger::put_DaysInterval", "1284", false, false},
      {"ITrigger::get_Repetition", "1285", false, false},
      {"IRepetitionPattern::put_Duration", "1286", false, false},
      {"IRepetitionPattern::put_Interval", "1287", false, false},
      {"ITaskDefinition::get_Actions", "1288", false, false},
      {"IActionCollection::Create", "1289", false, false},
      {"IAction::QueryInterface", "1290", false, false},
      {"IExecAction::put_Path", "1291", false, false},
      {"ITaskFolder::RegisterTaskDefinition", "1292", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + (c.existing ? " (existing)" : " (new)"));
    std::error_code ignored;
    std::filesystem::remove(TaskFile(), ignored);
    if (c.existing)
      StoreTask(true);
    ClearLog();
    ASSERT_TRUE(machine::AddFault({c.call, 0x80004005, 0, 1, "", ""}));
    SetLastError(5);
    ::testing::internal::CaptureStdout();
    bool result = Create();
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    if (*c.code == '\0') {
      EXPECT_EQ(console, "\nCannot put setting information: 80004005");
      EXPECT_TRUE(LogMessages().empty());
      continue;
    }
    EXPECT_TRUE(console.empty()) << console;
    // The code comes with the thread's last error, which COM calls leave alone.
    EXPECT_TRUE(Logged(std::string(c.code) + " 5")) << ::testing::PrintToString(LogMessages());
    if (c.result) {
      EXPECT_TRUE(Logged(c.existing ? "1626" : "1627"));
    }
    ASSERT_TRUE(machine::ClearFaults());
  }
}

TEST_F(UpdateTaskTest, DeleteFailuresAreLogged) {
  const std::pair<const char*, const char*> cases[] = {
      {"CoInitializeEx", "1295"},          {"CoInitializeSecurity", "1296"},
      {"CoCreateInstance", "1297"},        {"ITaskService::Connect", "1298"},
      {"ITaskService::GetFolder", "1299"},
  };
  for (const auto& [call, code] : cases) {
    ClearLog();
    ASSERT_TRUE(machine::AddFault({call, 0x80004005, 0, 1, "", ""}));
    platform::ResetComSecurityForTesting();
    EXPECT_FALSE(DeleteUpdateTask());
    EXPECT_EQ(LogMessages().size(), 1u);
    EXPECT_TRUE(Logged(code)) << call;
  }
}

TEST_F(UpdateTaskTest, BeforeVistaTheOldSchedulerIsMissing) {
  SetProfile("windows", "major", "5");
  SetProfile("windows", "minor", "1");
  EXPECT_FALSE(Create());
  EXPECT_TRUE(Logged("1242"));
  ClearLog();
  EXPECT_FALSE(DeleteUpdateTask());
  EXPECT_TRUE(Logged("1293"));
  ClearLog();
  ASSERT_TRUE(machine::AddFault({"CoInitialize", 0x80004005, 0, 2, "", ""}));
  EXPECT_FALSE(Create());
  EXPECT_TRUE(Logged("1243"));
  EXPECT_FALSE(DeleteUpdateTask());
  EXPECT_TRUE(Logged("1294"));
}

}  // namespace
}  // namespace glint::testing
