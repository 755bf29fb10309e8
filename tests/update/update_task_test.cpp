// The scheduled update task: creation on a clean machine, the refresh of an existing task, its
// deletion, and every logged failure through the fault plan.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/machine/fault_plan.h"
#include "platform/mstask/job_store.h"
#include "platform/taskschd/task_model.h"
#include "platform/taskschd/taskschd.h"
#include "tests/update/service_host_support.h"
#include "update/task/update_task.h"

namespace glint::testing {
namespace {

// The program path the tests ask the task to run. StoreTask() uses a different path, so a
// refreshed action can be recognized.
constexpr const char16_t* kProgram =
    u"C:\\Program Files (x86)\\Glint\\GlintPlayerUpdateService.exe";

class UpdateTaskTest : public UpdateServiceMachineTest {
 protected:
  // The place of the 2.0 task file on the host, under the simulated machine's root. Reading it
  // directly checks what was really written, without going through the COM interfaces under test.
  std::filesystem::path TaskFile() {
    return machine_root() / "drive_c/Windows/System32/Tasks/Tessel Glint Player Updater";
  }
  std::string TaskXml() {
    // Drops the two bytes of the byte-order mark before decoding, so the text starts at the XML
    // itself.
    std::u16string text = DecodeUtf16Le(ReadHostFile(TaskFile()).substr(2));
    return platform::ToUtf8(text);
  }
  // Reads the task back through the store. It uses EXPECT because ASSERT cannot be used in a
  // function that returns a value; after a failed load the caller gets the definition as it
  // stands.
  platform::tasks::Definition Stored() {
    platform::tasks::Definition d;
    EXPECT_EQ(platform::tasks::LoadTask(kUpdateTaskName, d), S_OK);
    return d;
  }
  // A task as another tool might have left it: a daily trigger every two hours.
  void StoreTask(bool with_trigger) {
    // Interval, program and compatibility all differ from what CreateUpdateTask() sets, so each
    // refresh shows. Author, description and start minute are distinctive so that their survival
    // shows too. The task is saved straight to the store, not through the COM calls the fault
    // tables name.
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
    // COM security can be set only once per process, and a later CoInitializeSecurity call fails.
    // The tests share one process, so the state is reset before each creation.
    platform::ResetComSecurityForTesting();
    return CreateUpdateTask(kProgram);
  }
};

TEST_F(UpdateTaskTest, NewTaskOnACleanMachine) {
  ASSERT_TRUE(Create());
  // The whole log is compared: success leaves one message and no warnings beside it. 1627 marks a
  // new task, 1626 a refreshed one.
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
  // The minute is random, so the pattern fixes the date and the hour and accepts 00 to 59 for the
  // minute.
  EXPECT_TRUE(std::regex_search(
      xml, std::regex("<StartBoundary>2000-01-01T00:[0-5][0-9]:00Z</StartBoundary>")));
  // S-1-5-18 is the well-known SID of the LocalSystem account, so the task does not depend on a
  // logged-on user.
  EXPECT_NE(xml.find("<UserId>S-1-5-18</UserId>"), std::string::npos);
  // Arguments and working directory are not set, and then their elements must be absent from the
  // XML, not present and empty.
  EXPECT_EQ(xml.find("<Arguments>"), std::string::npos);
  EXPECT_EQ(xml.find("<WorkingDirectory>"), std::string::npos);

  // The same task checked as a parsed definition: one daily trigger that repeats hourly for a
  // whole day, and one action.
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
  // The stored interval of PT2H must become PT1H while the 00:42 start stays, so machines do not
  // lose their spread of start minutes on a refresh.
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
  // Without a trigger there is no interval to refresh. The call fails with 1266 and does not add a
  // trigger; the file must stay byte for byte the same.
  EXPECT_FALSE(Create());
  ASSERT_EQ(LogMessages().size(), 1u);
  EXPECT_TRUE(Logged("1266"));
  EXPECT_EQ(ReadHostFile(TaskFile()), before);
}

TEST_F(UpdateTaskTest, DeleteRemovesTheTaskAndAnAbsentTaskIsNotLogged) {
  platform::ResetComSecurityForTesting();
  // With no task to delete the result is false, but nothing is logged: absence is not treated as
  // an error worth a message.
  EXPECT_FALSE(DeleteUpdateTask());
  EXPECT_TRUE(LogMessages().empty());
  ASSERT_TRUE(Create());
  // Create() has already set COM security in this process, so the deletion needs a fresh state to
  // set it again.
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
  // The two minute digits are drawn separately, the tens digit first. Index 14 of
  // 2000-01-01T00:MM:00Z is the tens digit, so failing the first draw fixes it at 0 and leaves the
  // units digit random.
  EXPECT_EQ(UpdateTaskStartBoundary().substr(0, 15), u"2000-01-01T00:0");
  // The third field is the number of calls let through before the fault. With 1 the tens digit is
  // drawn normally and the units digit, at index 15, fails.
  ASSERT_TRUE(machine::AddFault({"rand_s", 22, 1, 1, "", ""}));
  EXPECT_EQ(UpdateTaskStartBoundary()[15], u'0');
}

TEST_F(UpdateTaskTest, MissingLocalization) {
  // Fails only the load of string 110, the description. The task is still created, with a fixed
  // text in its place.
  ASSERT_TRUE(machine::AddFault({"LoadStringW", 1814, 0, 1, "", "110"}));
  ASSERT_TRUE(Create());
  EXPECT_EQ(Stored().registration.description, u"MISSING LOCALIZATION");
}

TEST_F(UpdateTaskTest, TranslatedDescriptionFollowsTheUiLanguage) {
  // 1031 is the Windows language identifier for German (Germany). The comparison stops after the
  // 18 characters that include the umlaut, which also shows that the text survives the file's
  // encoding.
  SetProfile("windows", "ui_language", "1031");
  ASSERT_TRUE(Create());
  EXPECT_EQ(Stored().registration.description.substr(0, 18), u"Diese Aufgabe hält");
}

// One failing call and its expected outcome. A row with a code and a true result is a step that
// may fail: the failure is logged and the task is registered all the same.
struct FaultCase {
  const char* call;
  const char* code;  // logged code; empty: none
  bool result;
  bool existing;  // run against an existing task
};

TEST_F(UpdateTaskTest, EveryFailureIsLoggedWithItsCode) {
  // The same call can carry different codes and outcomes on the two paths. A failing get_Triggers
  // logs 1264 for an existing task and 1279 for a new one; a failing put_Path is fatal only for a
  // new task.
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
    // Clears the task left by the row before, or a row for a new task would take the refresh path.
    // The error_code overload keeps an absent file from throwing.
    std::filesystem::remove(TaskFile(), ignored);
    if (c.existing)
      StoreTask(true);
    // The log is emptied after the setup and before the fault is armed, so the checks below see
    // only what this row's creation logs.
    ClearLog();
    ASSERT_TRUE(machine::AddFault({c.call, 0x80004005, 0, 1, "", ""}));
    // Sets a known last error just before the call. Every logged code is followed by it, so the
    // row expects, for example, 1258 5.
    SetLastError(5);
    ::testing::internal::CaptureStdout();
    bool result = Create();
    std::string console = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(result, c.result);
    // The rows without a code are the put_StartWhenAvailable failures. They are reported on
    // standard output, with the HRESULT in hex, and leave the log empty.
    if (*c.code == '\0') {
      EXPECT_EQ(console, "\nCannot put setting information: 80004005");
      EXPECT_TRUE(LogMessages().empty());
      continue;
    }
    EXPECT_TRUE(console.empty()) << console;
    // The code comes with the thread's last error, which COM calls leave alone.
    EXPECT_TRUE(Logged(std::string(c.code) + " 5")) << ::testing::PrintToString(LogMessages());
    // After a tolerated failure the success code must follow as well, 1626 or 1627 depending on
    // whether the task existed.
    if (c.result) {
      EXPECT_TRUE(Logged(c.existing ? "1626" : "1627"));
    }
    ASSERT_TRUE(machine::ClearFaults());
  }
}

TEST_F(UpdateTaskTest, DeleteFailuresAreLogged) {
  // Deletion runs the same connection steps as creation but logs its own codes, so a log tells
  // which operation failed: CoInitializeEx is 1295 here and 1258 there.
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
    // Exactly one message: the first failure ends the deletion and no later step adds another.
    EXPECT_EQ(LogMessages().size(), 1u);
    EXPECT_TRUE(Logged(code)) << call;
  }
}

// Task Scheduler 1.0, on a Windows XP machine: the task is a .job file in C:\Windows\Tasks.
class UpdateTask1Test : public UpdateTaskTest {
 protected:
  // Version 5.1 makes the code under test take the Task Scheduler 1.0 path. The profile is changed
  // after the base setup, and the inherited Create() then serves both paths.
  void SetUp() override {
    UpdateTaskTest::SetUp();
    SetProfile("windows", "major", "5");
    SetProfile("windows", "minor", "1");
    SetProfile("windows", "build", "2600");
  }
  std::filesystem::path JobFile() {
    return machine_root() / "drive_c/Windows/Tasks/Tessel Glint Player Updater.job";
  }
  // Reads the job file back through the job store; a failed load is reported and the test goes on
  // with the job as it stands.
  platform::jobs::Job StoredJob() {
    platform::jobs::Job job;
    EXPECT_EQ(platform::jobs::LoadJob(kUpdateTaskName, job), S_OK);
    return job;
  }
  // A task as another tool might have left it: daily at 00:42, every two hours.
  platform::jobs::Job StoreJob(const std::u16string& program, bool with_trigger) {
    // The job is also returned, so a test can apply the one change it expects and compare the
    // encoded result with the whole file. The UUID, flags and last run are filled in to show that
    // a refresh keeps them.
    platform::jobs::Job job;
    job.uuid.Data1 = 0x1234;
    job.application = program;
    job.author = u"Someone";
    job.comment = u"Kept as it is";
    job.flags = TASK_FLAG_HIDDEN;
    // The fields follow SYSTEMTIME, where the weekday stands between month and day: Monday 14
    // December 2026, 10:42.
    job.last_run = {2026, 12, 1, 14, 10, 42, 0, 0};
    job.status = SCHED_S_TASK_READY;
    if (with_trigger) {
      TASK_TRIGGER t{};
      t.cbTriggerSize = 48;
      t.wBeginYear = 2001, t.wBeginMonth = 6, t.wBeginDay = 1;
      t.wStartMinute = 42;
      // Task Scheduler 1.0 counts in minutes: 1440 is the whole day and 120 is every two hours,
      // the counterparts of P1D and PT2H in StoreTask().
      t.MinutesDuration = 1440;
      t.MinutesInterval = 120;
      t.TriggerType = TASK_TIME_TRIGGER_DAILY;
      t.Type.Daily.DaysInterval = 1;
      job.triggers.push_back(t);
    }
    EXPECT_TRUE(platform::jobs::SaveJob(kUpdateTaskName, job));
    return job;
  }
  // The log text with its level tags and line ends, which the 1.0 table needs to tell an error
  // from a warning.
  std::string RawLog() { return platform::ToUtf8(DecodeUtf16Le(ReadHostFile(LogPath()))); }
};

TEST_F(UpdateTask1Test, NewTaskIsAJobFile) {
  ASSERT_TRUE(Create());
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"1625"});
  EXPECT_FALSE(std::filesystem::exists(TaskFile()));  // no 2.0 task
  auto job = StoredJob();
  // Major version in the high byte and minor in the low byte, so 5.1 gives 0x0501, matching the
  // profile set in SetUp().
  EXPECT_EQ(job.product_version, 0x0501);
  EXPECT_EQ(job.application, kProgram);
  EXPECT_EQ(job.parameters, u"");
  EXPECT_EQ(job.working_directory, u"");
  EXPECT_EQ(job.author, u"Tessel Systems Incorporated");
  EXPECT_EQ(job.comment.substr(0, 60),
            u"This task keeps your Tessel Glint Player installation up to ");
  EXPECT_EQ(job.flags, TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET);
  EXPECT_EQ(job.status, SCHED_S_TASK_HAS_NOT_RUN);
  ASSERT_EQ(job.triggers.size(), 1u);
  const TASK_TRIGGER& t = job.triggers[0];
  EXPECT_EQ(t.cbTriggerSize, 48);
  EXPECT_EQ(t.wBeginYear, 2000);
  EXPECT_EQ(t.wBeginMonth, 1);
  EXPECT_EQ(t.wBeginDay, 1);
  EXPECT_EQ(t.rgFlags, 0u);  // no end date
  EXPECT_EQ(t.wStartHour, 0);
  EXPECT_LE(t.wStartMinute, 59);
  // An interval of 60 minutes over 1440 gives 24 runs a day, the same hourly schedule as the 2.0
  // task.
  EXPECT_EQ(t.MinutesDuration, 1440u);
  EXPECT_EQ(t.MinutesInterval, 60u);
  EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_DAILY);
  EXPECT_EQ(t.Type.Daily.DaysInterval, 1);
  EXPECT_EQ(t.wRandomMinutesInterval, 0);
}

TEST_F(UpdateTask1Test, StartMinuteComesFromTheRandomSource) {
  std::set<WORD> minutes;
  for (int i = 0; i < 200; ++i) {
    WORD minute = UpdateTaskStartMinute();
    EXPECT_LE(minute, 59);
    minutes.insert(minute);
  }
  // A loose bound that a working random source passes easily: 200 even draws from 60 minutes would
  // give about 58 different values. It catches a constant or a barely varying minute.
  EXPECT_GT(minutes.size(), 20u);
  ASSERT_TRUE(machine::AddFault({"rand_s", 22, 0, 1, "", ""}));
  // Unlike the 2.0 start boundary, where one failed draw zeroes a single digit, one failure here
  // makes the whole minute 0.
  EXPECT_EQ(UpdateTaskStartMinute(), 0);
  // The first fault was used up by the call above, so a second one is armed to follow the zero
  // minute into the saved job.
  ASSERT_TRUE(machine::AddFault({"rand_s", 22, 0, 1, "", ""}));
  ASSERT_TRUE(Create());
  EXPECT_EQ(StoredJob().triggers[0].wStartMinute, 0);
}

// An existing task for this program: only its first trigger's interval changes; every other
// byte of the file (its UUID, schedule, creator, comment, flags, last run) stays.
TEST_F(UpdateTask1Test, AnExistingTaskGetsOnlyItsInterval) {
  auto job = StoreJob(kProgram, true);
  ASSERT_TRUE(Create());
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"1624"});
  // The one expected change, 120 to 60. Comparing the file with the re-encoded job then proves
  // that no other byte has moved.
  job.triggers[0].MinutesInterval = 60;
  EXPECT_EQ(ReadHostFile(JobFile()), platform::jobs::EncodeJob(job));
}

// Installed again from another folder, the task runs the new copy (and keeps the rest).
TEST_F(UpdateTask1Test, AnExistingTaskOfAnotherCopyIsPointedAtThisOne) {
  auto job = StoreJob(u"C:\\Old\\Updater.exe", true);
  ASSERT_TRUE(Create());
  EXPECT_EQ(LogMessages(), std::vector<std::string>{"1624"});
  job.triggers[0].MinutesInterval = 60;
  // The application path is the second and last expected difference; the log still shows the
  // ordinary refresh code 1624.
  job.application = kProgram;
  EXPECT_EQ(ReadHostFile(JobFile()), platform::jobs::EncodeJob(job));
}

TEST_F(UpdateTask1Test, AnExistingTaskWithoutTriggersIsLeftAlone) {
  // The program already matches, so the missing trigger alone is what makes the refresh fail.
  StoreJob(kProgram, false);
  std::string before = ReadHostFile(JobFile());
  EXPECT_FALSE(Create());
  EXPECT_EQ(LogMessages().size(), 1u);
  EXPECT_TRUE(Logged("1246"));
  EXPECT_EQ(ReadHostFile(JobFile()), before);
}

TEST_F(UpdateTask1Test, DeleteRemovesTheJobFileAndAnAbsentTaskIsNotLogged) {
  EXPECT_FALSE(DeleteUpdateTask());
  EXPECT_TRUE(LogMessages().empty());
  ASSERT_TRUE(Create());
  ASSERT_TRUE(std::filesystem::exists(JobFile()));
  EXPECT_TRUE(DeleteUpdateTask());
  EXPECT_FALSE(std::filesystem::exists(JobFile()));
}

// Every step of the 1.0 operations failed through the fault plan: the code and its level, the
// thread's last error beside it, and whether the operation still succeeds.
TEST_F(UpdateTask1Test, EveryStepFailsWithItsCode) {
  // Selects the setup and the call for a row: kNew starts without a job file, while kExisting and
  // kDelete start with one for this program.
  enum Op { kNew, kExisting, kDelete };
  struct Case {
    const char* call;
    std::uint32_t error;
    Op op;
    const char* logged;  // "[level] code"; empty: nothing
    bool result;
    const char* done;  // the success code that follows, if any
  };
  // SetTrigger, QueryInterface and Save are used on both paths and logged with different codes: a
  // failing Save is 1251 on a refresh and 1257 for a new job. Failures in creator, comment,
  // program name and flags are warnings and do not stop the creation.
  const Case cases[] = {
      {"CoInitialize", 0x80004005, kNew, "[error] 1243", false, ""},
      {"CoCreateInstance", 0x80004005, kNew, "[error] 1242", false, ""},
      {"ITaskScheduler::Activate", 0x80004005, kNew, "[error] 1244", false, ""},
      // A task that cannot be found is made anew.
      {"ITaskScheduler::Activate", 2, kNew, "", true, "1625"},
      {"ITask::GetTriggerCount", 0x80004005, kExisting, "[error] 1245", false, ""},
      {"ITask::GetTrigger", 0x80004005, kExisting, "[error] 1247", false, ""},
      {"ITaskTrigger::GetTrigger", 0x80004005, kExisting, "[error] 1248", false, ""},
      {"ITaskTrigger::SetTrigger", 0x80004005, kExisting, "[error] 1249", false, ""},
      {"ITask::QueryInterface", 0x80004005, kExisting, "[error] 1250", false, ""},
      {"IPersistFile::Save", 0x80004005, kExisting, "[error] 1251", false, ""},
      {"ITaskScheduler::NewWorkItem", 0x80004005, kNew, "[error] 1252", false, ""},
      {"ITask::SetAccountInformation", 0x80004005, kNew, "[error] 1253", false, ""},
      {"ITask::CreateTrigger", 0x80004005, kNew, "[error] 1254", false, ""},
      {"ITask::SetCreator", 0x80004005, kNew, "[warning] 1421", true, "1625"},
      {"ITask::SetComment", 0x80004005, kNew, "[warning] 1422", true, "1625"},
      {"ITask::SetApplicationName", 0x80004005, kNew, "[warning] 1423", true, "1625"},
      {"ITask::SetFlags", 0x80004005, kNew, "[warning] 1424", true, "1625"},
      {"ITaskTrigger::SetTrigger", 0x80004005, kNew, "[error] 1255", false, ""},
      {"ITask::QueryInterface", 0x80004005, kNew, "[error] 1256", false, ""},
      {"IPersistFile::Save", 0x80004005, kNew, "[error] 1257", false, ""},
      {"CoInitialize", 0x80004005, kDelete, "[error] 1294", false, ""},
      {"CoCreateInstance", 0x80004005, kDelete, "[error] 1293", false, ""},
      {"ITaskScheduler::Delete", 0x80004005, kDelete, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.op));
    std::error_code ignored;
    std::filesystem::remove(JobFile(), ignored);
    // The job is stored before the fault is armed, so the fault is left for the operation under
    // test.
    if (c.op != kNew)
      StoreJob(kProgram, true);
    // Taken before the operation, for the rows where a failed refresh must leave the existing file
    // unchanged.
    std::string before = ReadHostFile(JobFile());
    ClearLog();
    ASSERT_TRUE(machine::AddFault({c.call, c.error, 0, 1, "", ""}));
    SetLastError(5);
    bool result = c.op == kDelete ? DeleteUpdateTask() : Create();
    EXPECT_EQ(result, c.result);
    std::string log = RawLog();
    if (*c.logged == '\0') {
      // With no failure expected in the log, the count must match as well: one message when a
      // success code follows, as for Activate with error 2, and none for the failed Delete.
      EXPECT_EQ(LogMessages().size(), *c.done ? 1u : 0u) << log;
    } else {
      // The code comes with the thread's last error, which COM calls leave alone.
      EXPECT_NE(log.find(std::string(c.logged) + " 5\r\n"), std::string::npos) << log;
    }
    if (*c.done) {
      EXPECT_TRUE(Logged(c.done)) << log;
    }
    // A failed operation rolls nothing back, and an existing task is not written.
    if (!c.result && c.op == kExisting) {
      EXPECT_EQ(ReadHostFile(JobFile()), before);
    }
    if (!c.result && c.op == kNew) {
      // Even when the final Save fails, no partly made job file may remain.
      EXPECT_FALSE(std::filesystem::exists(JobFile()));
    }
    if (c.op == kDelete) {
      // All deletion rows fail, so the job file must still be there after each of them.
      EXPECT_TRUE(std::filesystem::exists(JobFile()));
    }
    // Removes any fault left over, so that it cannot hit the setup or the operation of the next
    // row.
    ASSERT_TRUE(machine::ClearFaults());
  }
}

}  // namespace
}  // namespace glint::testing
