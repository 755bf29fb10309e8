// Task Scheduler 2.0: results of the folder calls, new-task defaults, registration, the stored
// task XML, trigger arithmetic, and the machine tool firing triggers over emulated time.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "platform/taskschd/task_model.h"
#include "platform/taskschd/taskschd.h"
#include "platform/text.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

namespace tasks = platform::tasks;

// Exercises the Task Scheduler at three levels: the COM interfaces, the task model that reads and
// writes the stored XML and computes fire times, and the glint-machine program run on the same
// machine directory. The fixture starts COM, connects a service and keeps the root folder;
// RegisterHourly builds the task that the storage and firing tests share. Ref and Text tie
// interface pointers and BSTRs to a scope, so a test can leave early without leaking them.
// Registered tasks live as files under the machine's System32/Tasks folder, which is how the
// tests, the model and the separate program see the same task.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p)
      p->Release();
  }
  // Gives the address of the inner pointer, so a Ref can be passed directly as an out parameter,
  // and the destructor releases whatever the call stored. Calls that want a void** take the
  // address of p instead and cast it.
  T** operator&() { return &p; }
  T* operator->() { return p; }
};

struct Text {
  explicit Text(const char16_t* s) : b(SysAllocString(s)) {}
  ~Text() { SysFreeString(b); }
  BSTR b;
};

class TaskSchedulerTest : public MachineTest {
 protected:
  // The order matters: COM must be initialized before the service object is created, and the
  // service must be connected before it is asked for a folder. A failed assertion here makes
  // GoogleTest skip the test body but still run TearDown, where Ref copes with a null pointer.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                               reinterpret_cast<void**>(&service_.p)),
              S_OK);
    VARIANT empty;
    // Four empty variants ask Connect for the local machine under the current user.
    VariantInit(&empty);
    ASSERT_EQ(service_->Connect(empty, empty, empty, empty), S_OK);
    Text root(u"\\");
    ASSERT_EQ(service_->GetFolder(root.b, &folder_), S_OK);
  }
  // The interfaces are released while COM is still initialized, the folder before its service.
  // Each pointer is then nulled, because the member's destructor runs again when the fixture is
  // destroyed and would otherwise release it a second time.
  void TearDown() override {
    folder_.~Ref();
    folder_.p = nullptr;
    service_.~Ref();
    service_.p = nullptr;
    CoUninitialize();
    MachineTest::TearDown();
  }

  // A daily task that runs `program` at 00:37 and then every hour for a day.
  HRESULT RegisterHourly(const char16_t* name, const char16_t* program, LONG flags) {
    Ref<ITaskDefinition> d;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this method returns an
    // HRESULT.
    EXPECT_EQ(service_->NewTask(0, &d), S_OK);
    Ref<ITriggerCollection> triggers;
    d->get_Triggers(&triggers);
    Ref<ITrigger> trigger;
    // Create adds the trigger to the definition's collection and hands back that same trigger, so
    // the puts below change what is registered at the end.
    EXPECT_EQ(triggers->Create(TASK_TRIGGER_DAILY, &trigger), S_OK);
    // The start boundary fixes the minute. An hourly interval lasting one day gives 00:37, 01:37
    // and so on to 23:37, and the next day's start takes over from there.
    Text start(u"2000-01-01T00:37:00Z"), hour(u"PT1H"), day(u"P1D"), path(program);
    trigger->put_StartBoundary(start.b);
    Ref<IRepetitionPattern> repetition;
    trigger->get_Repetition(&repetition);
    repetition->put_Interval(hour.b);
    repetition->put_Duration(day.b);
    Ref<IActionCollection> actions;
    d->get_Actions(&actions);
    Ref<IAction> action;
    actions->Create(TASK_ACTION_EXEC, &action);
    Ref<IExecAction> exec;
    // The path belongs to IExecAction, so the general action has to be queried for that interface
    // first.
    EXPECT_EQ(action->QueryInterface(IID_IExecAction, reinterpret_cast<void**>(&exec.p)), S_OK);
    exec->put_Path(path.b);
    Text task_name(name), user(u"SYSTEM");
    VARIANT user_variant, empty;
    VariantInit(&user_variant);
    VariantInit(&empty);
    user_variant.vt = VT_BSTR;
    // The variant only borrows the string, which Text frees; clearing the variant as well would
    // free it twice.
    user_variant.bstrVal = user.b;
    Ref<IRegisteredTask> registered;
    return folder_->RegisterTaskDefinition(task_name.b, d.p, flags, user_variant, empty,
                                           TASK_LOGON_INTERACTIVE_TOKEN, empty, &registered);
  }

  Ref<ITaskService> service_;
  Ref<ITaskFolder> folder_;
};

TEST_F(TaskSchedulerTest, FolderCallsOnAbsentTasks) {
  Text absent(u"Absent"), nested(u"NoFolder\\Task"), empty(u"");
  // Starts as a non-null value, so the null check below proves that a failed GetTask clears its
  // out parameter.
  IRegisteredTask* task = reinterpret_cast<IRegisteredTask*>(1);
  SetLastError(kSentinel);
  EXPECT_EQ(folder_->GetTask(absent.b, &task), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(task, nullptr);
  // A missing folder and a missing task in an existing folder give different codes.
  EXPECT_EQ(folder_->GetTask(nested.b, &task), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(folder_->GetTask(nullptr, &task), E_INVALIDARG);
  EXPECT_EQ(folder_->GetTask(absent.b, nullptr), E_POINTER);
  EXPECT_EQ(folder_->DeleteTask(absent.b, 0), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(folder_->DeleteTask(empty.b, 0), E_ACCESSDENIED);
  EXPECT_EQ(GetLastError(), kSentinel);  // HRESULT calls leave the last error alone
}

TEST_F(TaskSchedulerTest, NewTaskDefaultsAndOneBasedCollections) {
  Ref<ITaskDefinition> d;
  ASSERT_EQ(service_->NewTask(0, &d), S_OK);
  Ref<ITaskSettings> settings;
  ASSERT_EQ(d->get_Settings(&settings), S_OK);
  // VARIANT_TRUE is -1, so starting from 0 shows that the first getter writes its answer, and the
  // second must then turn it back to false.
  VARIANT_BOOL value = 0;
  settings->get_DisallowStartIfOnBatteries(&value);
  EXPECT_EQ(value, VARIANT_TRUE);
  settings->get_StartWhenAvailable(&value);
  EXPECT_EQ(value, VARIANT_FALSE);
  settings->get_RunOnlyIfNetworkAvailable(&value);
  EXPECT_EQ(value, VARIANT_FALSE);
  TASK_COMPATIBILITY compatibility{};
  settings->get_Compatibility(&compatibility);
  EXPECT_EQ(compatibility, TASK_COMPATIBILITY_V2);
  Ref<ITriggerCollection> triggers;
  d->get_Triggers(&triggers);
  Ref<ITrigger> created;
  ASSERT_EQ(triggers->Create(TASK_TRIGGER_TIME, &created), S_OK);
  Ref<IDailyTrigger> daily;
  EXPECT_EQ(created->QueryInterface(IID_IDailyTrigger, reinterpret_cast<void**>(&daily.p)),
            E_NOINTERFACE);  // a time trigger is not a daily one
  Ref<ITrigger> item;
  // With one trigger in the collection, 1 is the only valid index; 0 and 2 are the neighbours on
  // either side.
  EXPECT_EQ(triggers->get_Item(0, &item), E_INVALIDARG);
  EXPECT_EQ(triggers->get_Item(1, &item), S_OK);
  EXPECT_EQ(triggers->get_Item(2, &item), E_INVALIDARG);
}

TEST_F(TaskSchedulerTest, RegistrationStoresTaskXml) {
  ASSERT_EQ(RegisterHourly(u"Hourly", u"C:\\Tools\\run.exe", TASK_CREATE_OR_UPDATE), S_OK);
  // TASK_CREATE refuses to replace a task that exists, and TASK_UPDATE refuses to make one that
  // does not; TASK_CREATE_OR_UPDATE accepts both situations.
  EXPECT_EQ(RegisterHourly(u"Hourly", u"C:\\Tools\\run.exe", TASK_CREATE),
            HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(RegisterHourly(u"Other", u"C:\\Tools\\run.exe", TASK_UPDATE),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  std::string bytes = ReadHostFile(machine_root() / "drive_c/Windows/System32/Tasks/Hourly");
  ASSERT_GT(bytes.size(), 2u);
  // The byte order mark of little-endian UTF-16.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  tasks::Definition d;
  ASSERT_EQ(tasks::LoadTask(u"Hourly", d), S_OK);
  EXPECT_EQ(d.principal.user_id, u"S-1-5-18");  // SYSTEM under its well-known SID
  // The task was registered with an interactive token, yet for SYSTEM no logon type is stored.
  EXPECT_FALSE(d.principal.logon_type.has_value());
  std::u16string xml = tasks::WriteTaskXml(d);
  EXPECT_NE(xml.find(u"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/"
                     u"02/mit/task\">"),
            std::u16string::npos);
  // Reads the text into a fresh definition and writes it out again; comparing the two texts covers
  // every element the writer emits, without naming each one.
  tasks::Definition again;
  ASSERT_EQ(tasks::ReadTaskXml(xml, again), S_OK);
  EXPECT_EQ(tasks::WriteTaskXml(again), xml);  // the round trip keeps everything
  // A complete root element without the namespace has its own error, distinct from the one for
  // text that breaks off.
  EXPECT_EQ(tasks::ReadTaskXml(u"<Task version=\"1.2\"/>", again), tasks::SCHED_E_NAMESPACE);
  EXPECT_EQ(tasks::ReadTaskXml(u"<Task", again), SCHED_E_MALFORMEDXML);
  Text name(u"Hourly");
  EXPECT_EQ(folder_->DeleteTask(name.b, 0), S_OK);
  EXPECT_FALSE(std::filesystem::exists(machine_root() / "drive_c/Windows/System32/Tasks/Hourly"));
}

// A stored task edited into something the Task Scheduler never writes (elements nested far
// deeper than a task has, or megabytes of text) is malformed, refused before the parser runs:
// the folder does not return it, and nothing crashes.
TEST_F(TaskSchedulerTest, HostileStoredTasksAreMalformed) {
  const std::u16string head =
      u"<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">";
  std::u16string deep = head;
  for (int i = 0; i < 50000; ++i)
    deep += u"<a>";
  std::u16string nested32 = head;  // 32 levels including Task itself is still accepted
  for (int i = 0; i < 31; ++i)
    nested32 += u"<a>";
  for (int i = 0; i < 31; ++i)
    nested32 += u"</a>";
  nested32 += u"</Task>";
  // This document is closed properly and holds only spaces, so its size of over a million
  // characters is what gets it refused.
  std::u16string huge = head + std::u16string(1024 * 1024, u' ') + u"</Task>";
  tasks::Definition d;
  EXPECT_EQ(tasks::ReadTaskXml(deep, d), SCHED_E_MALFORMEDXML);
  EXPECT_EQ(tasks::ReadTaskXml(huge, d), SCHED_E_MALFORMEDXML);
  EXPECT_EQ(tasks::ReadTaskXml(nested32, d), S_OK);
  EXPECT_EQ(tasks::ReadTaskXml(
                nested32.substr(0, head.size()) + u"<a>" + nested32.substr(head.size()), d),
            SCHED_E_MALFORMEDXML);

  // Writes the mark and then the low byte of each unit first, so '<' becomes 3C 00, the same
  // encoding as a task stored by registration.
  std::string bytes = "\xFF\xFE";
  for (char16_t c : deep) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>(c >> 8);
  }
  WriteHostFile(machine_root() / "drive_c/Windows/System32/Tasks/Edited", bytes);
  Text name(u"Edited");
  IRegisteredTask* task = nullptr;
  EXPECT_EQ(folder_->GetTask(name.b, &task), SCHED_E_MALFORMEDXML);
  EXPECT_EQ(task, nullptr);
}

TEST(TaskTriggers, HourlyRepetitionOfADailyTrigger) {
  tasks::Definition d;
  auto trigger = std::make_shared<tasks::Trigger>();
  trigger->type = TASK_TRIGGER_DAILY;
  trigger->start_boundary = u"2000-01-01T00:37:00Z";
  trigger->repetition = {u"PT1H", u"P1D", false};
  // The definition shares the trigger, so clearing its interval further down also changes d.
  d.triggers.push_back(trigger);
  // Boundaries and fire times are in nanoseconds, whereas ParseDuration returns seconds.
  constexpr std::int64_t kHour = 3600LL * 1000000000;
  std::int64_t ten = *tasks::ParseBoundary(u"2026-12-15T10:00:00Z");
  auto times = tasks::FireTimes(d, ten, ten + 3 * kHour);
  ASSERT_EQ(times.size(), 3u);
  // Multiplied before dividing, so 37 minutes come out exact; the three times are 10:37, 11:37 and
  // 12:37.
  EXPECT_EQ(times[0], ten + 37 * kHour / 60);
  EXPECT_EQ(times[2] - times[0], 2 * kHour);
  // Across midnight the repetition of one day hands over to the next day's start.
  std::int64_t late = *tasks::ParseBoundary(u"2026-12-15T23:00:00Z");
  times = tasks::FireTimes(d, late, late + 2 * kHour);
  // 23:37 is the last repetition of the 15th and 00:37 is the start of the 16th, still one hour
  // apart.
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[1] - times[0], kHour);
  trigger->repetition.interval.clear();  // once a day
  times = tasks::FireTimes(d, ten, ten + 48 * kHour);
  // From 10:00 on the 15th, 48 hours contain only the starts at 00:37 on the 16th and the 17th.
  EXPECT_EQ(times.size(), 2u);
  EXPECT_EQ(tasks::ParseDuration(u"P1DT2H30M"), 86400 + 2 * 3600 + 1800);
  EXPECT_EQ(tasks::ParseDuration(u"PT"), std::nullopt);
  EXPECT_EQ(tasks::ParseDuration(u"1H"), std::nullopt);
}

TEST_F(TaskSchedulerTest, MachineToolFiresDueTriggersInOrder) {
  // The task's program is a host shell script that appends its working directory and user to a
  // file, so each run leaves one line to count.
  WriteHostFile(
      HostPath(u"C:\\Tools\\run.exe"),
      "#!/bin/sh\necho \"$GLINT_CWD $GLINT_ENV_USERNAME\" >> \"$GLINT_MACHINE/runs.txt\"\n");
  ASSERT_EQ(RegisterHourly(u"Hourly", u"C:\\Tools\\run.exe", TASK_CREATE_OR_UPDATE), S_OK);
  // At 10:00, so that advancing three hours passes 10:37, 11:37 and 12:37.
  ASSERT_TRUE(machine::SetClock(*tasks::ParseBoundary(u"2026-12-15T10:00:00Z")));
  ProgramOptions options;
  // The tool runs as a separate process and finds the task and the clock through this directory.
  options.machine = machine_root();
  auto run = RunBuiltProgram(BuiltProgram("glint-machine"), {"task", "advance", "3h"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("2026-12-15T10:37:00Z Hourly"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("2026-12-15T12:37:00Z Hourly"), std::string::npos);
  EXPECT_EQ(ReadHostFile(machine_root() / "runs.txt"),
            "C:\\Windows\\system32 SYSTEM\nC:\\Windows\\system32 SYSTEM\n"
            "C:\\Windows\\system32 SYSTEM\n");
  // The tool moved the clock in its own process, and this process sees the new time.
  EXPECT_GE(machine::EmulatedNowNs(), *tasks::ParseBoundary(u"2026-12-15T13:00:00Z"));
  run = RunBuiltProgram(BuiltProgram("glint-machine"), {"task", "run", "Hourly"}, options);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // Polled, so that the check does not depend on the started program having finished when the tool
  // returns. The fourth line follows the three from the advance.
  EXPECT_TRUE(WaitUntil([&] {
    std::string runs = ReadHostFile(machine_root() / "runs.txt");
    return std::count(runs.begin(), runs.end(), '\n') == 4;
  }));
}

}  // namespace
}  // namespace glint::testing
