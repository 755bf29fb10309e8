// Task Scheduler 1.0 on a Windows XP machine: each method's result (the thread's last error is
// left alone), the .job file the emulation writes read back field by field at the documented
// offsets, a .job file built byte by byte from the format's description read by the emulation,
// every method failed through the fault plan, the calendar of 1.0 triggers, and the machine
// tool listing, showing, checking, firing and deleting .job tasks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "platform/kernel32/error.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/mstask/job_store.h"
#include "platform/mstask/mstask.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

namespace jobs = platform::jobs;
// Drives the Task Scheduler 1.0 interfaces and compares several views of one task: what the
// methods return, the raw bytes of its .job file, and the Job structure that jobs::LoadJob
// decodes. The fixture creates the scheduler before each test and marks the thread's last error,
// which must still hold the mark at teardown. SaveHourly produces a file through the interfaces
// and DocumentedJob builds one by hand, so the writer and the reader can each be checked without
// the other. The last test runs the machine tool as a separate program on the same machine
// directory.
constexpr DWORD kSentinel = 0xdeadbeef;

// Owns one COM reference and releases it at the end of its scope. Do not copy a Ref: the copy
// would hold the same pointer without a reference of its own, and both destructors would release
// it.
template <typename T>
struct Ref {
  T* p = nullptr;
  ~Ref() { Reset(); }
  void Reset() {
    if (p)
      p->Release();
    p = nullptr;
  }
  // For calls that return their object through an IUnknown**. The cast is right only when the IID
  // passed along is the one for T, because the pointer is later used as a T* without a further
  // query.
  IUnknown** Unknown() {
    Reset();
    return reinterpret_cast<IUnknown**>(&p);
  }
  // Releases the old reference first, so one Ref can serve as the out-parameter of several calls
  // without leaking. Writing &ref.p instead skips that release, so it suits a Ref that is still
  // empty.
  T** operator&() {
    Reset();
    return &p;
  }
  T* operator->() { return p; }
};

// Takes over a string a getter allocated: copies it, then frees it with CoTaskMemFree, which
// accepts null. The caller must not use the pointer afterwards. A null shows up as "(null)", so it
// cannot pass for an empty string.
std::u16string Take(LPWSTR text) {
  std::u16string value = text != nullptr ? text : u"(null)";
  CoTaskMemFree(text);
  return value;
}

// Little-endian words and double words as the format lays them out.
std::uint16_t Word(const std::string& b, std::size_t at) {
  // Without the unsigned casts a byte of 0x80 or more would be sign-extended where char is signed
  // and spoil the high bits. Using at() makes a read past the end throw, so a file that is too
  // short fails the test.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b.at(at)) |
                                    (static_cast<unsigned char>(b.at(at + 1)) << 8));
}
std::uint32_t Dword(const std::string& b, std::size_t at) {
  return Word(b, at) | (static_cast<std::uint32_t>(Word(b, at + 2)) << 16);
}
// Low byte first: 0x0502 is stored as 02 05.
void PutWord(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}
void PutDword(std::string& b, std::uint32_t v) {
  PutWord(b, static_cast<std::uint16_t>(v & 0xFFFF));
  PutWord(b, static_cast<std::uint16_t>(v >> 16));
}
// The count written first includes the closing zero. "C:\Work" has 7 characters, so it becomes the
// count 8 followed by 8 words, 18 bytes in all. An empty string is a zero count alone, with no
// closing zero after it.
void PutText(std::string& b, const std::u16string& text) {
  if (text.empty()) {
    PutWord(b, 0);
    return;
  }
  PutWord(b, static_cast<std::uint16_t>(text.size() + 1));
  for (char16_t c : text)
    PutWord(b, c);
  PutWord(b, 0);
}

// A daily trigger that repeats every 60 minutes for 1440 minutes, which fills the whole day. With
// minute 37 it starts at 00:37 and runs 24 times, the last at 23:37. Fields not set here stay
// zero, including the start hour, the end date and the flags.
TASK_TRIGGER HourlyTrigger(WORD minute) {
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof(t);
  t.wBeginYear = 2000;
  t.wBeginMonth = 1;
  t.wBeginDay = 1;
  t.wStartMinute = minute;
  t.MinutesDuration = 1440;
  t.MinutesInterval = 60;
  t.TriggerType = TASK_TIME_TRIGGER_DAILY;
  t.Type.Daily.DaysInterval = 1;
  return t;
}

// Gives each test a Windows XP profile, COM initialised on the test's thread and a scheduler
// object. Tests must not leave a different last error behind, even after calls that are meant to
// fail, because TearDown compares it with the mark.
class TaskScheduler1Test : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // Files written under this 5.1 profile are expected to start with the product version 0x0501.
    SetProfile("windows", "major", "5");
    SetProfile("windows", "minor", "1");
    SetProfile("windows", "build", "2600");
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                               IID_ITaskScheduler, reinterpret_cast<void**>(&scheduler_.p)),
              S_OK);
    // Comes last, so whatever the set-up calls did to the last error does not count.
    SetLastError(kSentinel);
  }
  void TearDown() override {
    EXPECT_EQ(GetLastError(), kSentinel) << "a Task Scheduler call changed the last error";
    // The scheduler has to go before CoUninitialize. Left to the member's destructor, the release
    // would come after COM was shut down.
    scheduler_.Reset();
    CoUninitialize();
    MachineTest::TearDown();
  }
  std::filesystem::path JobFile(const std::string& name) {
    return machine_root() / "drive_c/Windows/Tasks" / (name + ".job");
  }
  // A saved task with every string, the flag and the hourly trigger at minute 37.
  void SaveHourly(const char16_t* name, const char16_t* program) {
    Ref<ITask> task;
    ASSERT_EQ(scheduler_->NewWorkItem(name, CLSID_CTask, IID_ITask, task.Unknown()), S_OK);
    ASSERT_EQ(task->SetAccountInformation(u"", nullptr), S_OK);
    // Starts at a value the call cannot return for a first trigger, so the 0 below proves that the
    // index was written.
    WORD index = 7;
    Ref<ITaskTrigger> trigger;
    ASSERT_EQ(task->CreateTrigger(&index, &trigger), S_OK);
    EXPECT_EQ(index, 0);
    ASSERT_EQ(task->SetApplicationName(program), S_OK);
    ASSERT_EQ(task->SetParameters(u"-check now"), S_OK);
    ASSERT_EQ(task->SetWorkingDirectory(u"C:\\Tools"), S_OK);
    ASSERT_EQ(task->SetCreator(u"Some Maker"), S_OK);
    ASSERT_EQ(task->SetComment(u"Runs hourly"), S_OK);
    ASSERT_EQ(task->SetFlags(TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET), S_OK);
    TASK_TRIGGER hourly = HourlyTrigger(37);
    // The trigger object edits the task it was created from, so saving the task below stores this
    // schedule too.
    ASSERT_EQ(trigger->SetTrigger(&hourly), S_OK);
    Ref<IPersistFile> file;
    ASSERT_EQ(task->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)), S_OK);
    // A null name means the task's own file, here the one named after the work item. This call is
    // what puts the task on disk.
    ASSERT_EQ(file->Save(nullptr, TRUE), S_OK);
  }
  // Runs the tool in a process of its own. It shares no memory with the test, so a task must have
  // been saved before the tool can see it.
  ProgramRun Tool(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  }

  Ref<ITaskScheduler> scheduler_;
};

TEST_F(TaskScheduler1Test, SchedulerCalls) {
  Ref<ITask> task;
  // A junk pointer shows that a failing Activate clears its out-parameter. It is passed through
  // &task.p because Unknown() would call Release on it. It must be null again before the Ref is
  // next reset.
  task.p = reinterpret_cast<ITask*>(1);
  EXPECT_EQ(scheduler_->Activate(u"Absent", IID_ITask, reinterpret_cast<IUnknown**>(&task.p)),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(task.p, nullptr);
  EXPECT_EQ(scheduler_->Activate(nullptr, IID_ITask, task.Unknown()), E_INVALIDARG);
  EXPECT_EQ(scheduler_->Delete(u"Absent"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(scheduler_->Delete(nullptr), E_INVALIDARG);
  EXPECT_EQ(scheduler_->NewWorkItem(u"A", CLSID_CTaskScheduler, IID_ITask, task.Unknown()),
            CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(scheduler_->NewWorkItem(u"A", CLSID_CTask, IID_ITaskTrigger, task.Unknown()),
            E_NOINTERFACE);
  EXPECT_EQ(scheduler_->NewWorkItem(u"a\\b", CLSID_CTask, IID_ITask, task.Unknown()), E_INVALIDARG);
  EXPECT_EQ(scheduler_->NewWorkItem(nullptr, CLSID_CTask, IID_ITask, task.Unknown()), E_INVALIDARG);

  // Nothing reaches the disk before Save.
  ASSERT_EQ(scheduler_->NewWorkItem(u"Hourly", CLSID_CTask, IID_ITask, task.Unknown()), S_OK);
  EXPECT_FALSE(std::filesystem::exists(JobFile("Hourly")));
  // Activate looks for a file, so the unsaved item is not found. Unknown() has also released that
  // item by now, which leaves the name free for SaveHourly.
  EXPECT_EQ(scheduler_->Activate(u"Hourly", IID_ITask, task.Unknown()),
            HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
  SaveHourly(u"Hourly", u"C:\\Tools\\run.exe");
  EXPECT_TRUE(std::filesystem::exists(JobFile("Hourly")));
  // The name is refused once its file exists, whereas the earlier unsaved item of the same name
  // did not block SaveHourly.
  EXPECT_EQ(scheduler_->NewWorkItem(u"Hourly", CLSID_CTask, IID_ITask, task.Unknown()),
            HRESULT_FROM_WIN32(ERROR_FILE_EXISTS));
  EXPECT_EQ(scheduler_->Activate(u"Hourly", IID_ITaskTrigger, task.Unknown()), E_NOINTERFACE);
  ASSERT_EQ(scheduler_->Activate(u"HOURLY", IID_ITask, task.Unknown()), S_OK);  // any case
  LPWSTR text = nullptr;
  ASSERT_EQ(task->GetApplicationName(&text), S_OK);
  EXPECT_EQ(Take(text), u"C:\\Tools\\run.exe");
  EXPECT_EQ(scheduler_->Delete(u"Hourly"), S_OK);
  EXPECT_FALSE(std::filesystem::exists(JobFile("Hourly")));
  EXPECT_EQ(scheduler_->Delete(u"Hourly"), HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
}

TEST_F(TaskScheduler1Test, TaskAndTriggerMethods) {
  Ref<ITask> task;
  ASSERT_EQ(scheduler_->NewWorkItem(u"Item", CLSID_CTask, IID_ITask, task.Unknown()), S_OK);
  HRESULT status = 0;
  ASSERT_EQ(task->GetStatus(&status), S_OK);
  EXPECT_EQ(status, SCHED_S_TASK_HAS_NOT_RUN);
  DWORD flags = kSentinel;
  ASSERT_EQ(task->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, 0u);
  LPWSTR text = nullptr;
  ASSERT_EQ(task->GetComment(&text), S_OK);
  EXPECT_EQ(Take(text), u"");
  EXPECT_EQ(task->GetCreator(nullptr), E_INVALIDARG);

  // The account: the system account takes no password; another account needs one unless the
  // task runs only when its user is logged on.
  EXPECT_EQ(task->SetAccountInformation(nullptr, nullptr), E_INVALIDARG);
  EXPECT_EQ(task->SetAccountInformation(u"", u"secret"), E_INVALIDARG);
  EXPECT_EQ(task->SetAccountInformation(u"ana", nullptr), SCHED_E_UNSUPPORTED_ACCOUNT_OPTION);
  EXPECT_EQ(task->SetAccountInformation(u"ana", u"secret"), S_OK);
  // Has to precede the next call: with RUN_ONLY_IF_LOGGED_ON set, the account without a password
  // that was refused above is accepted.
  ASSERT_EQ(task->SetFlags(TASK_FLAG_RUN_ONLY_IF_LOGGED_ON | TASK_FLAG_DISABLED), S_OK);
  EXPECT_EQ(task->SetAccountInformation(u"ana", nullptr), S_OK);
  EXPECT_EQ(task->SetAccountInformation(u"", nullptr), S_OK);
  ASSERT_EQ(task->GetStatus(&status), S_OK);
  // The disabled flag set above takes the place of the "has not run" status reported at the start.
  EXPECT_EQ(status, SCHED_S_TASK_DISABLED);

  WORD count = 9;
  ASSERT_EQ(task->GetTriggerCount(&count), S_OK);
  EXPECT_EQ(count, 0);
  Ref<ITaskTrigger> trigger;
  EXPECT_EQ(task->GetTrigger(0, &trigger), SCHED_E_TRIGGER_NOT_FOUND);
  EXPECT_EQ(trigger.p, nullptr);
  WORD index = 0;
  EXPECT_EQ(task->CreateTrigger(nullptr, &trigger), E_INVALIDARG);
  ASSERT_EQ(task->CreateTrigger(&index, &trigger), S_OK);
  // A new trigger fires once, today at this minute.
  ASSERT_TRUE(machine::SetClock(*platform::tasks::ParseBoundary(u"2026-12-15T09:30:00Z")));
  // Created after the clock was set, so its default start is known exactly. The first trigger was
  // made before that and is not checked for its date.
  Ref<ITaskTrigger> second;
  ASSERT_EQ(task->CreateTrigger(&index, &second), S_OK);
  EXPECT_EQ(index, 1);
  TASK_TRIGGER got;
  std::memset(&got, 0xAB, sizeof(got));
  ASSERT_EQ(second->GetTrigger(&got), S_OK);
  EXPECT_EQ(got.cbTriggerSize, 48);
  EXPECT_EQ(got.TriggerType, TASK_TIME_TRIGGER_ONCE);
  EXPECT_EQ(got.wBeginYear, 2026);
  EXPECT_EQ(got.wBeginMonth, 12);
  EXPECT_EQ(got.wBeginDay, 15);
  EXPECT_EQ(got.wStartHour, 9);  // the profile's time zone is UTC
  EXPECT_EQ(got.wStartMinute, 30);
  EXPECT_EQ(got.MinutesInterval, 0u);
  EXPECT_EQ(got.Reserved2, 0);  // every byte written, none left as it was
  EXPECT_EQ(got.wRandomMinutesInterval, 0);
  ASSERT_EQ(task->GetTriggerCount(&count), S_OK);
  EXPECT_EQ(count, 2);

  // Triggers the scheduler cannot run are refused and leave the stored one as it was.
  struct Bad {
    const char* what;
    std::function<void(TASK_TRIGGER&)> change;
  };
  // Each entry spoils one thing in a trigger that is otherwise accepted. The repeat interval must
  // be shorter than the duration, so 1440 against 1440 already fails. The last entry only turns on
  // the end-date flag, which makes the zero end date count.
  const Bad bad[] = {
      {"month 13", [](TASK_TRIGGER& t) { t.wBeginMonth = 13; }},
      {"30 February", [](TASK_TRIGGER& t) { t.wBeginMonth = 2, t.wBeginDay = 30; }},
      {"hour 24", [](TASK_TRIGGER& t) { t.wStartHour = 24; }},
      {"minute 60", [](TASK_TRIGGER& t) { t.wStartMinute = 60; }},
      {"interval = duration", [](TASK_TRIGGER& t) { t.MinutesInterval = 1440; }},
      {"days interval 0", [](TASK_TRIGGER& t) { t.Type.Daily.DaysInterval = 0; }},
      {"type 8", [](TASK_TRIGGER& t) { t.TriggerType = static_cast<TASK_TRIGGER_TYPE>(8); }},
      {"unknown flag", [](TASK_TRIGGER& t) { t.rgFlags = 0x8; }},
      {"end date 0", [](TASK_TRIGGER& t) { t.rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE; }},
  };
  for (const auto& b : bad) {
    // Built afresh on every pass, so a trigger carries only the fault of its own case.
    TASK_TRIGGER t = HourlyTrigger(5);
    b.change(t);
    EXPECT_EQ(trigger->SetTrigger(&t), E_INVALIDARG) << b.what;
  }
  EXPECT_EQ(trigger->SetTrigger(nullptr), E_INVALIDARG);
  EXPECT_EQ(trigger->GetTrigger(nullptr), E_INVALIDARG);
  TASK_TRIGGER hourly = HourlyTrigger(5);
  hourly.cbTriggerSize = 0;  // the size is the scheduler's to fill in
  ASSERT_EQ(trigger->SetTrigger(&hourly), S_OK);
  // A second object for the same index, so the comparison below shows that the trigger was stored
  // in the task and not just kept by the object that set it.
  Ref<ITaskTrigger> again;
  ASSERT_EQ(task->GetTrigger(0, &again), S_OK);
  ASSERT_EQ(again->GetTrigger(&got), S_OK);
  // GetTrigger reports the size that was filled in, so the expected copy needs it too. The byte
  // comparison then also covers the unused union bytes and the reserved words, which HourlyTrigger
  // leaves zero.
  hourly.cbTriggerSize = 48;
  EXPECT_EQ(std::memcmp(&got, &hourly, sizeof(got)), 0);

  Ref<IUnknown> none;
  EXPECT_EQ(task->QueryInterface(IID_ITaskScheduler, reinterpret_cast<void**>(&none.p)),
            E_NOINTERFACE);
  Ref<IPersistFile> file;
  ASSERT_EQ(task->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)), S_OK);
  // Saved under another name and remembered, the task's file is that one from then on.
  ASSERT_EQ(file->Save(u"C:\\Windows\\Tasks\\Copy.job", TRUE), S_OK);
  ASSERT_EQ(task->SetComment(u"changed"), S_OK);
  // The null name now stands for Copy.job. The changed comment goes there, and Item.job never
  // comes into being.
  ASSERT_EQ(file->Save(nullptr, TRUE), S_OK);
  EXPECT_FALSE(std::filesystem::exists(JobFile("Item")));
  jobs::Job job;
  ASSERT_EQ(jobs::LoadJob(u"Copy", job), S_OK);
  EXPECT_EQ(job.comment, u"changed");
  EXPECT_EQ(job.triggers.size(), 2u);
}

// The file the emulation writes, read at the offsets the format documents, with no help from
// the emulation's reader.
TEST_F(TaskScheduler1Test, WrittenFileReadBackFieldByField) {
  SaveHourly(u"Hourly", u"C:\\Tools\\run.exe");
  std::string b = ReadHostFile(JobFile("Hourly"));
  EXPECT_EQ(Word(b, 0), 0x0501);                      // product version: Windows XP
  EXPECT_EQ(Word(b, 2), 1);                           // file version
  EXPECT_NE(b.substr(4, 16), std::string(16, '\0'));  // a UUID
  EXPECT_EQ(Word(b, 20), 0x46);                       // where the application name's length is
  // Kept until the strings have been walked, when it must equal the position reached.
  std::size_t trigger_offset = Word(b, 22);
  EXPECT_EQ(Word(b, 24), 0);                           // error retry count
  EXPECT_EQ(Word(b, 26), 0);                           // error retry interval
  EXPECT_EQ(Word(b, 28), 60);                          // idle deadline
  EXPECT_EQ(Word(b, 30), 10);                          // idle wait
  EXPECT_EQ(Dword(b, 32), 0x20u);                      // normal priority
  EXPECT_EQ(Dword(b, 36), 259200000u);                 // 72 hours
  EXPECT_EQ(Dword(b, 40), 0u);                         // exit code
  EXPECT_EQ(Dword(b, 44), 0x00041303u);                // has not run
  EXPECT_EQ(Dword(b, 48), 0x400u);                     // run if connected to the Internet
  EXPECT_EQ(b.substr(52, 16), std::string(16, '\0'));  // never run
  EXPECT_EQ(Word(b, 68), 0);                           // running instances

  // The fixed part ends here: its last word is at 68 and takes two bytes, which gives 70, or 0x46.
  std::size_t at = 0x46;
  // Reads one counted string at the current position and moves past it, so the calls below must
  // follow the file's order. For "C:\Tools" the count is 9: eight characters are collected and the
  // ninth word is checked to be zero.
  auto text = [&] {
    std::uint16_t count = Word(b, at);
    at += 2;
    std::u16string value;
    for (std::uint16_t i = 0; i < count; ++i, at += 2) {
      if (i + 1 < count)
        value += static_cast<char16_t>(Word(b, at));
      else
        EXPECT_EQ(Word(b, at), 0) << "a string ends with its zero";
    }
    return value;
  };
  EXPECT_EQ(text(), u"C:\\Tools\\run.exe");
  EXPECT_EQ(text(), u"-check now");
  EXPECT_EQ(text(), u"C:\\Tools");
  EXPECT_EQ(text(), u"Some Maker");
  EXPECT_EQ(text(), u"Runs hourly");
  EXPECT_EQ(Word(b, at), 0);      // no user data
  EXPECT_EQ(Word(b, at + 2), 0);  // no reserved data
  at += 4;
  EXPECT_EQ(trigger_offset, at);
  EXPECT_EQ(Word(b, at), 1);  // one trigger
  at += 2;
  // In order: the size 48, a reserved word, the begin date 2000-1-1, an empty end date, and the
  // start time 00:37. These ten words fill 20 bytes, so the double words start at offset 20.
  const std::uint16_t words[] = {0x30, 0, 2000, 1, 1, 0, 0, 0, 0, 37};
  for (std::size_t i = 0; i < std::size(words); ++i)
    EXPECT_EQ(Word(b, at + 2 * i), words[i]) << "trigger word " << i;
  EXPECT_EQ(Dword(b, at + 20), 1440u);  // duration
  EXPECT_EQ(Dword(b, at + 24), 60u);    // interval
  EXPECT_EQ(Dword(b, at + 28), 0u);     // flags
  EXPECT_EQ(Dword(b, at + 32), 1u);     // daily
  EXPECT_EQ(Word(b, at + 36), 1);       // every day
  // What is left of the 48 bytes: three unused words of the type union, Reserved2 and the random
  // interval. All must be written as zero.
  for (std::size_t off = 38; off < 48; off += 2)
    EXPECT_EQ(Word(b, at + off), 0) << off;
  EXPECT_EQ(b.size(), at + 48);  // nothing after the trigger: no signature
}

// A task written from the format's description, byte by byte, as another scheduler left it:
// user data, reserved data with a start error, a run already recorded, and the signature
// that follows the triggers.
std::string DocumentedJob() {
  // Everything is appended in file order, so a value's offset depends on what was put before it.
  // Adding or dropping a field shifts the rest, including the places the damaged-file test
  // overwrites.
  std::string b;
  PutWord(b, 0x0502);  // Windows Server 2003
  PutWord(b, 1);
  for (int i = 0; i < 16; ++i)
    b += static_cast<char>(0x10 + i);
  PutWord(b, 0x46);
  PutWord(b, 0);  // trigger offset, patched below
  // These four words differ from the 0, 0, 60 and 10 that the emulation writes for a new task, so
  // a reader that fell back on defaults would be noticed.
  PutWord(b, 3);
  PutWord(b, 5);
  PutWord(b, 20);
  PutWord(b, 15);
  PutDword(b, 0x40);  // idle priority
  PutDword(b, 3600000);
  PutDword(b, 7);
  PutDword(b, 0x00041300);  // ready
  PutDword(b, TASK_FLAG_HIDDEN | TASK_FLAG_DISABLED);
  // Eight words in SYSTEMTIME order, 16 bytes in all. The fifth is the hour, 8, which the reading
  // test looks up.
  for (std::uint16_t w : {2026, 12, 2, 16, 8, 15, 30, 0})  // last run
    PutWord(b, w);
  PutWord(b, 0);  // running instances
  PutText(b, u"C:\\Program Files\\App\\app.exe");
  PutText(b, u"");
  PutText(b, u"C:\\Work");
  PutText(b, u"Builder");
  PutText(b, u"Made by hand");
  // User data is counted in bytes and has no closing zero. Three bytes leave everything after them
  // at odd offsets, so the reader cannot rely on alignment.
  PutWord(b, 3);
  b += "xyz";
  // Eight bytes of reserved data: the start error, which is Win32 error 2 as an HRESULT, then a
  // double word of flags.
  PutWord(b, 8);
  PutDword(b, 0x80070002);
  PutDword(b, 0);
  // Only now is the offset known. The parts before it add up to 211 bytes, so bytes 22 and 23
  // become 0xD3 and 0x00.
  std::size_t triggers = b.size();
  b[22] = static_cast<char>(triggers & 0xFF);
  b[23] = static_cast<char>(triggers >> 8);
  PutWord(b, 2);
  // A weekly trigger on Monday and Friday, with an end date.
  for (std::uint16_t w : {48, 0, 2026, 1, 5, 2027, 6, 30, 18, 45})
    PutWord(b, w);
  PutDword(b, 0);
  PutDword(b, 0);
  PutDword(b, TASK_TRIGGER_FLAG_HAS_END_DATE);
  PutDword(b, TASK_TIME_TRIGGER_WEEKLY);
  // Every 2 weeks on the days in 0x22, which is Monday's bit 0x02 plus Friday's 0x20. The closing
  // 10 is the random interval in minutes.
  for (std::uint16_t w : {2, 0x22, 0, 0, 0, 10})
    PutWord(b, w);
  // A daily trigger every 3 days, every 30 minutes for two hours.
  for (std::uint16_t w : {48, 0, 2025, 3, 1, 0, 0, 0, 6, 0})
    PutWord(b, w);
  PutDword(b, 120);
  PutDword(b, 30);
  PutDword(b, 0);
  PutDword(b, TASK_TIME_TRIGGER_DAILY);
  for (std::uint16_t w : {3, 0, 0, 0, 0, 0})
    PutWord(b, w);
  // The reading test cuts these 64 bytes off before it compares, so the two lengths must change
  // together.
  b += std::string(64, '\x5A');  // the signature
  return b;
}

TEST_F(TaskScheduler1Test, DocumentedBytesReadByTheEmulation) {
  WriteHostFile(JobFile("Built"), DocumentedJob());
  Ref<ITask> task;
  ASSERT_EQ(scheduler_->Activate(u"Built", IID_ITask, task.Unknown()), S_OK);
  LPWSTR text = nullptr;
  ASSERT_EQ(task->GetApplicationName(&text), S_OK);
  EXPECT_EQ(Take(text), u"C:\\Program Files\\App\\app.exe");
  ASSERT_EQ(task->GetParameters(&text), S_OK);
  EXPECT_EQ(Take(text), u"");
  ASSERT_EQ(task->GetWorkingDirectory(&text), S_OK);
  EXPECT_EQ(Take(text), u"C:\\Work");
  ASSERT_EQ(task->GetCreator(&text), S_OK);
  EXPECT_EQ(Take(text), u"Builder");
  ASSERT_EQ(task->GetComment(&text), S_OK);
  EXPECT_EQ(Take(text), u"Made by hand");
  DWORD flags = 0;
  ASSERT_EQ(task->GetFlags(&flags), S_OK);
  EXPECT_EQ(flags, TASK_FLAG_HIDDEN | TASK_FLAG_DISABLED);
  WORD count = 0;
  ASSERT_EQ(task->GetTriggerCount(&count), S_OK);
  ASSERT_EQ(count, 2);
  Ref<ITaskTrigger> trigger;
  ASSERT_EQ(task->GetTrigger(0, &trigger), S_OK);
  TASK_TRIGGER t{};
  ASSERT_EQ(trigger->GetTrigger(&t), S_OK);
  EXPECT_EQ(t.TriggerType, TASK_TIME_TRIGGER_WEEKLY);
  EXPECT_EQ(t.Type.Weekly.WeeksInterval, 2);
  EXPECT_EQ(t.Type.Weekly.rgfDaysOfTheWeek, 0x22);
  EXPECT_EQ(t.wEndYear, 2027);
  EXPECT_EQ(t.wEndDay, 30);
  EXPECT_EQ(t.wStartHour, 18);
  EXPECT_EQ(t.wStartMinute, 45);
  EXPECT_EQ(t.wRandomMinutesInterval, 10);
  ASSERT_EQ(task->GetTrigger(1, &trigger), S_OK);
  ASSERT_EQ(trigger->GetTrigger(&t), S_OK);
  EXPECT_EQ(t.Type.Daily.DaysInterval, 3);
  EXPECT_EQ(t.MinutesInterval, 30u);

  // The reader's own view: the fields no method hands out.
  jobs::Job job;
  ASSERT_EQ(jobs::LoadJob(u"Built", job), S_OK);
  EXPECT_EQ(job.product_version, 0x0502);
  // The UUID's first four bytes are 10 11 12 13, and Data1 is read low byte first.
  EXPECT_EQ(job.uuid.Data1, 0x13121110u);
  EXPECT_EQ(job.error_retry_count, 3);
  EXPECT_EQ(job.idle_wait, 15);
  EXPECT_EQ(job.priority, 0x40u);
  EXPECT_EQ(job.exit_code, 7u);
  EXPECT_EQ(job.status, SCHED_S_TASK_READY);
  EXPECT_EQ(job.last_run.wHour, 8);
  EXPECT_EQ(job.user_data, "xyz");
  ASSERT_TRUE(job.reserved.has_value());
  EXPECT_EQ(job.reserved->first, HRESULT_FROM_WIN32(2));
  // Read and written again, the file is the same up to the signature, which is not kept.
  std::string bytes = DocumentedJob();
  // EncodeJob has only the decoded Job to work from, so equal bytes also prove the fields not
  // checked one by one above, such as the error retry interval and the second trigger's layout.
  EXPECT_EQ(jobs::EncodeJob(job), bytes.substr(0, bytes.size() - 64));
}

TEST_F(TaskScheduler1Test, DamagedFilesAreNotTasks) {
  const std::string good = DocumentedJob();
  std::string newer = good;
  // The low byte of the file version. A version other than 1 has its own error, distinct from that
  // of a damaged file.
  newer[2] = 2;
  std::string bad_size = good;
  // Skips the two-byte trigger count to reach the size word, turning 48 into 32.
  bad_size[Word(good, 22) + 2] = 0x20;  // the first trigger's size
  std::string unterminated = good;
  // Past the string's count and its 28 characters, at the low byte of the closing zero.
  unterminated[0x46 + 2 + 2 * 28] = 'x';  // the application name's zero
  std::string offset_past_end = good;
  // Makes the offset 0x7FFF, or 32767, while the whole file is only 373 bytes long.
  offset_past_end[22] = '\xFF';
  offset_past_end[23] = '\x7F';
  // The shortened files end at different depths: before any byte, inside the fixed part, inside
  // the application name, and one byte short of the first trigger's 48.
  const std::pair<std::string, HRESULT> cases[] = {
      {"", SCHED_E_INVALID_TASK},
      {good.substr(0, 40), SCHED_E_INVALID_TASK},
      {good.substr(0, 0x46 + 10), SCHED_E_INVALID_TASK},
      {good.substr(0, Word(good, 22) + 2 + 47), SCHED_E_INVALID_TASK},
      {newer, SCHED_E_UNKNOWN_OBJECT_VERSION},
      {bad_size, SCHED_E_INVALID_TASK},
      {unterminated, SCHED_E_INVALID_TASK},
      {offset_past_end, SCHED_E_INVALID_TASK},
  };
  for (const auto& [bytes, expected] : cases) {
    WriteHostFile(JobFile("Damaged"), bytes);
    Ref<ITask> task;
    EXPECT_EQ(scheduler_->Activate(u"Damaged", IID_ITask, task.Unknown()), expected)
        << bytes.size() << " bytes";
    EXPECT_EQ(task.p, nullptr);
  }
}

TEST_F(TaskScheduler1Test, EveryMethodFailsThroughTheFaultPlan) {
  SaveHourly(u"Hourly", u"C:\\Tools\\run.exe");
  Ref<ITask> task;
  ASSERT_EQ(scheduler_->Activate(u"Hourly", IID_ITask, task.Unknown()), S_OK);
  Ref<ITaskTrigger> trigger;
  ASSERT_EQ(task->GetTrigger(0, &trigger), S_OK);
  Ref<IPersistFile> file;
  ASSERT_EQ(task->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file.p)), S_OK);
  LPWSTR text = nullptr;
  DWORD flags = 0;
  WORD count = 0;
  HRESULT status = 0;
  TASK_TRIGGER t = HourlyTrigger(1);
  Ref<ITask> other;
  Ref<ITaskTrigger> made;
  Ref<IPersistFile> persist;
  // Each name is the key under which the fault plan knows the method, so it must match exactly.
  // Every call below meets a fault and does no work, which is why Delete can stand early in the
  // list while later entries still use the saved task.
  const std::pair<const char*, std::function<HRESULT()>> calls[] = {
      {"ITaskScheduler::Activate",
       [&] { return scheduler_->Activate(u"Hourly", IID_ITask, other.Unknown()); }},
      {"ITaskScheduler::NewWorkItem",
       [&] { return scheduler_->NewWorkItem(u"New", CLSID_CTask, IID_ITask, other.Unknown()); }},
      {"ITaskScheduler::Delete", [&] { return scheduler_->Delete(u"Hourly"); }},
      {"ITask::SetAccountInformation", [&] { return task->SetAccountInformation(u"", nullptr); }},
      {"ITask::CreateTrigger", [&] { return task->CreateTrigger(&count, &made); }},
      {"ITask::GetTriggerCount", [&] { return task->GetTriggerCount(&count); }},
      {"ITask::GetTrigger", [&] { return task->GetTrigger(0, &made); }},
      {"ITask::GetStatus", [&] { return task->GetStatus(&status); }},
      {"ITask::SetComment", [&] { return task->SetComment(u"x"); }},
      {"ITask::GetComment", [&] { return task->GetComment(&text); }},
      {"ITask::SetCreator", [&] { return task->SetCreator(u"x"); }},
      {"ITask::GetCreator", [&] { return task->GetCreator(&text); }},
      {"ITask::SetFlags", [&] { return task->SetFlags(0); }},
      {"ITask::GetFlags", [&] { return task->GetFlags(&flags); }},
      {"ITask::SetApplicationName", [&] { return task->SetApplicationName(u"x"); }},
      {"ITask::GetApplicationName", [&] { return task->GetApplicationName(&text); }},
      {"ITask::SetParameters", [&] { return task->SetParameters(u"x"); }},
      {"ITask::GetParameters", [&] { return task->GetParameters(&text); }},
      {"ITask::SetWorkingDirectory", [&] { return task->SetWorkingDirectory(u"x"); }},
      {"ITask::GetWorkingDirectory", [&] { return task->GetWorkingDirectory(&text); }},
      {"ITask::QueryInterface",
       [&] {
         return task->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist.p));
       }},
      {"ITaskTrigger::SetTrigger", [&] { return trigger->SetTrigger(&t); }},
      {"ITaskTrigger::GetTrigger", [&] { return trigger->GetTrigger(&t); }},
      {"IPersistFile::Save", [&] { return file->Save(nullptr, TRUE); }},
  };
  for (const auto& [name, call] : calls) {
    // The fault is good for one call, so it is spent before the next one is added for the same
    // name. This code is already an HRESULT and comes back unchanged. TearDown also confirms that
    // the injected failures left the last error alone.
    ASSERT_TRUE(machine::AddFault({name, 0x8004130F, 0, 1, "", ""})) << name;
    EXPECT_EQ(call(), static_cast<HRESULT>(0x8004130F)) << name;
    // A Win32 error in the plan comes back as its HRESULT.
    ASSERT_TRUE(machine::AddFault({name, 5, 0, 1, "", ""})) << name;
    // Win32 error 5 becomes 0x80070005, which is E_ACCESSDENIED.
    EXPECT_EQ(call(), E_ACCESSDENIED) << name;
  }
  EXPECT_TRUE(std::filesystem::exists(JobFile("Hourly")));  // the delete never happened
}

TEST_F(TaskScheduler1Test, HourlyTriggerFiresEveryHourInLocalTime) {
  SaveHourly(u"Hourly", u"C:\\Tools\\run.exe");
  jobs::Job job;
  ASSERT_EQ(jobs::LoadJob(u"Hourly", job), S_OK);
  // Times are counted in nanoseconds.
  const std::int64_t kHour = 3600LL * 1000000000;
  std::int64_t day = *platform::tasks::ParseBoundary(u"2026-12-15T00:00:00Z");
  // The window runs from midnight to midnight. The repetition begun the day before lasts until
  // 00:37, exactly when the new day's begins, and that moment must be listed once: 24 times, not
  // 25.
  auto times = jobs::JobFireTimes(job, day, day + 24 * kHour);
  ASSERT_EQ(times.size(), 24u);
  for (std::size_t i = 0; i < times.size(); ++i)
    EXPECT_EQ(times[i], day + static_cast<std::int64_t>(i) * kHour + 37 * 60000000000LL) << i;
  // Triggers are in local time: two hours east of UTC, 09:00 local is 07:00 UTC.
  SetProfile("time", "bias_minutes", "-120");
  // A copy, so that job keeps its hourly trigger for the checks at the end.
  jobs::Job once = job;
  once.triggers[0] = HourlyTrigger(0);
  once.triggers[0].TriggerType = TASK_TIME_TRIGGER_ONCE;
  // Otherwise the single run would still repeat every hour for its duration.
  once.triggers[0].MinutesInterval = 0;
  once.triggers[0].wBeginYear = 2026, once.triggers[0].wBeginMonth = 12;
  once.triggers[0].wBeginDay = 15, once.triggers[0].wStartHour = 9;
  times = jobs::JobFireTimes(once, day, day + 24 * kHour);
  ASSERT_EQ(times.size(), 1u);
  // The bias is what is added to local time to get UTC: 09:00 minus 120 minutes is 07:00.
  EXPECT_EQ(times[0], day + 7 * kHour);
  job.flags |= TASK_FLAG_DISABLED;
  EXPECT_TRUE(jobs::JobFireTimes(job, day, day + 24 * kHour).empty());
  // Clears the disabled flag, so the empty result below can only come from the end date, which
  // lies a day before the window.
  job.flags = 0;
  job.triggers[0].rgFlags = TASK_TRIGGER_FLAG_HAS_END_DATE;
  job.triggers[0].wEndYear = 2026, job.triggers[0].wEndMonth = 12, job.triggers[0].wEndDay = 14;
  EXPECT_TRUE(jobs::JobFireTimes(job, day, day + 24 * kHour).empty());
}

TEST_F(TaskScheduler1Test, MachineToolHandlesJobFiles) {
  // A shell script stands in for the program. It logs its working directory and arguments, and its
  // exit code 3 must turn up in the task's file later.
  WriteHostFile(HostPath(u"C:\\Tools\\run.exe"),
                "#!/bin/sh\necho \"$GLINT_CWD $*\" >> \"$GLINT_MACHINE/runs.txt\"\nexit 3\n");
  SaveHourly(u"Hourly", u"C:\\Tools\\run.exe");
  ASSERT_TRUE(machine::SetClock(*platform::tasks::ParseBoundary(u"2026-12-15T10:00:00Z")));
  ProgramRun run = Tool({"task", "list"});
  EXPECT_NE(run.output.find("Hourly.job  enabled, 1 trigger(s), 1 action(s), next run "
                            "2026-12-15T10:37:00Z"),
            std::string::npos)
      << run.output;
  run = Tool({"task", "show", "Hourly.job"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  for (const char* line :
       {"application C:\\Tools\\run.exe\n", "creator Some Maker\n",
        "flags 0x00000400 (RUN_IF_CONNECTED_TO_INTERNET)\n", "last run never\n",
        "trigger 1 daily every 1 day(s) from 2000-01-01 at 00:37, every 60 min for 1440 min, "
        "no end date\n"})
    EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;

  // Moves the clock from 10:00 to 12:00, which takes in the runs at 10:37 and 11:37 but not the
  // one at 12:37.
  run = Tool({"task", "advance", "2h"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("2026-12-15T10:37:00Z Hourly.job"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("2026-12-15T11:37:00Z Hourly.job"), std::string::npos);
  EXPECT_EQ(ReadHostFile(machine_root() / "runs.txt"),
            "C:\\Tools -check now\nC:\\Tools -check now\n");
  // The run is recorded in the file, as the scheduler does.
  jobs::Job job;
  // Loads what the tool's process wrote. The last run is the later of the two, 11:37.
  ASSERT_EQ(jobs::LoadJob(u"Hourly", job), S_OK);
  EXPECT_EQ(job.status, SCHED_S_TASK_READY);
  EXPECT_EQ(job.exit_code, 3u);
  EXPECT_EQ(job.last_run.wHour, 11);
  EXPECT_EQ(job.last_run.wMinute, 37);

  EXPECT_EQ(Tool({"check"}).exit_code, 0);
  // The first 80 bytes hold the fixed part, 70 bytes, and break off inside the application name.
  std::string damaged = ReadHostFile(JobFile("Hourly"));
  WriteHostFile(JobFile("Broken"), damaged.substr(0, 80));
  // Longer than the 1440-minute duration. SetTrigger already refuses an interval equal to the
  // duration, so the file is written through SaveJob. It can still be decoded, and check has to
  // reject the trigger itself.
  job.triggers[0].MinutesInterval = 2000;
  ASSERT_TRUE(jobs::SaveJob(u"Odd", job));
  run = Tool({"check"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("Broken.job: cannot be read as a task"), std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("Odd.job: trigger 1 is not one the scheduler can run"),
            std::string::npos)
      << run.output;

  run = Tool({"task", "delete", "Hourly.job"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_FALSE(std::filesystem::exists(JobFile("Hourly")));
  // With the file gone, a second delete has to report failure through its exit code.
  EXPECT_EQ(Tool({"task", "delete", "Hourly.job"}).exit_code, 1);
}

}  // namespace
}  // namespace glint::testing
