// task list | show NAME | run NAME | delete NAME | advance SPAN: the machine's scheduled tasks,
// those of Task Scheduler 2.0 (task XML in C:\Windows\System32\Tasks) and those of Task
// Scheduler 1.0 (C:\Windows\Tasks\NAME.job, named with their ".job"). "run" starts a task's
// program now, as the Task Scheduler does for a demand start (LocalSystem environment, its
// working directory or system32); "advance" moves the emulated clock forward and fires every
// trigger that falls due on the way, in order, and records a 1.0 task's run in its file as the
// scheduler does (last run time, exit code, status).
#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/advapi32/services_internal.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/sync.h"
#include "platform/machine/clock.h"
#include "platform/mstask/job_store.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"
#include "tools/machine/commands.h"
#include "tools/machine/job_text.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

using platform::ToUtf16;
using platform::ToUtf8;
namespace tasks = platform::tasks;
namespace jobs = platform::jobs;

// Matched in any case but written in this form when names are listed.
constexpr std::string_view kJob = ".job";

// A task of either scheduler, as the commands handle it.
struct Item {
  std::string name;  // as listed: "NAME" (2.0) or "NAME.job" (1.0)
  // Set from the name alone. It tells which of the two members below is filled; the other keeps
  // its defaults.
  bool is_job = false;
  tasks::Definition definition;
  jobs::Job job;
};

// What RunTask hands to CreateProcessW for one action of a task.
struct Program {
  std::u16string line;
  std::u16string directory;
};

// The name must be longer than the suffix, so ".job" by itself is a 2.0 name and JobBaseName does
// not yield an empty name for a 1.0 task. "Backup.JOB" passes: ten characters, and the last four
// match in any case.
bool IsJobName(const std::string& name) {
  return name.size() > kJob.size() &&
         platform::EqualsIgnoreCase(std::string_view(name).substr(name.size() - kJob.size()), kJob);
}

// Call it only when IsJobName(name) holds, since it cuts four characters without looking at them:
// "Backup.job" gives "Backup".
std::u16string JobBaseName(const std::string& name) {
  return ToUtf16(name.substr(0, name.size() - kJob.size()));
}

// Fails without printing, so that List and Advance can go past a task that does not load. Load is
// the variant that reports the failure.
HRESULT LoadItem(const std::string& name, Item& item) {
  item.name = name;
  item.is_job = IsJobName(name);
  if (item.is_job)
    return jobs::LoadJob(JobBaseName(name), item.job);
  return tasks::LoadTask(ToUtf16(name), item.definition);
}

bool Load(const std::string& name, Item& item) {
  HRESULT hr = LoadItem(name, item);
  if (FAILED(hr)) {
    ErrorFailure("task '" + name + "'", static_cast<std::uint32_t>(hr));
    return false;
  }
  return true;
}

// 2.0 tasks first, then 1.0 tasks, each sorted.
std::vector<std::string> AllNames() {
  std::vector<std::string> names;
  for (const auto& name : tasks::ListTasks())
    names.push_back(ToUtf8(name));
  // With the suffix put back, LoadItem sends the name to the 1.0 store again.
  for (const auto& name : jobs::ListJobs())
    names.push_back(ToUtf8(name) + std::string(kJob));
  return names;
}

// The program is quoted because CreateProcessW gets no separate application name and takes it from
// the line, where a space in the path would otherwise end it. The arguments follow as stored:
// C:\My App\a.exe with /q becomes "C:\My App\a.exe" /q.
std::u16string CommandLine(const std::u16string& program, const std::u16string& arguments) {
  std::u16string line = u"\"" + program + u"\"";
  if (!arguments.empty())
    line += u" " + arguments;
  return line;
}

// A 1.0 task has one program; a 2.0 task has one per action, in the order of the definition, and
// none when it has no actions.
std::vector<Program> Programs(const Item& item) {
  std::vector<Program> programs;
  auto directory = [](const std::u16string& d) {
    return d.empty() ? std::u16string(u"C:\\Windows\\system32") : d;
  };
  if (item.is_job) {
    programs.push_back({CommandLine(item.job.application, item.job.parameters),
                        directory(item.job.working_directory)});
    return programs;
  }
  for (const auto& action : item.definition.actions)
    programs.push_back(
        {CommandLine(action->path, action->arguments), directory(action->working_directory)});
  return programs;
}

// Both bounds and the results are nanoseconds on the emulated clock, the unit that SetClock and
// FormatUtc take.
std::vector<std::int64_t> Fires(const Item& item, std::int64_t after, std::int64_t until) {
  return item.is_job ? jobs::JobFireTimes(item.job, after, until)
                     : tasks::FireTimes(item.definition, after, until);
}

// A 1.0 task's file remembers its last run: when it started (local time), how it ended.
void RecordJobRun(const Item& item, const SYSTEMTIME& started, DWORD exit_code, bool started_ok) {
  // The file is read again instead of saving item.job, because the program that just ran may have
  // changed or deleted its own task. Saving the older copy would undo that.
  jobs::Job job;
  if (FAILED(jobs::LoadJob(JobBaseName(item.name), job)))
    return;  // deleted meanwhile
  job.last_run = started;
  job.exit_code = exit_code;
  // The task goes back to ready whatever its exit code, and after a failed start too.
  job.status = SCHED_S_TASK_READY;
  if (!started_ok)
    job.reserved = std::make_pair(HRESULT_FROM_WIN32(GetLastError()), DWORD{0});
  if (!jobs::SaveJob(JobBaseName(item.name), job))
    std::cerr << kTool << ": cannot record the run of " << item.name << "\n";
}

// Starts every program of a task; with `wait`, until each program ended (60 s at most).
bool RunTask(const Item& item, bool wait) {
  // The block is a run of KEY=value entries, each ended by a null, with one more null to close the
  // list: A=1, B=2 becomes "A=1\0B=2\0\0". It is UTF-16, so CREATE_UNICODE_ENVIRONMENT must stay
  // among the flags below.
  std::u16string environment;
  for (const auto& [key, value] : platform::services::LocalSystemEnvironment())
    environment += key + u"=" + value + u'\0';
  environment += u'\0';
  // One program that cannot start does not keep the next from starting, but it makes the result
  // false.
  bool all = true;
  // A copy, because CreateProcessW wants a command line buffer it may write to.
  for (auto program : Programs(item)) {
    // Taken before the start, so a 1.0 file records when the run began and not when it ended.
    SYSTEMTIME started = jobs::LocalNow();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, program.line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                        program.directory.c_str(), nullptr, &info)) {
      // Read first, before the reporting calls can replace it.
      DWORD error = GetLastError();
      ErrorFailure("task '" + item.name + "' cannot start " + ToUtf8(program.line), error);
      if (item.is_job && wait) {
        SetLastError(error);
        RecordJobRun(item, started, 0, false);
      }
      all = false;
      continue;
    }
    std::cout << "started " << ToUtf8(program.line) << " (pid " << info.dwProcessId << ")\n";
    DWORD exit_code = 0;
    if (wait) {
      // The limit holds for each program, not for the whole task. One that is still running
      // afterwards is not ended; the loop simply goes on.
      WaitForSingleObject(info.hProcess, 60000);
      (void)GetExitCodeProcess(info.hProcess, &exit_code);
      if (item.is_job)
        RecordJobRun(item, started, exit_code, true);
    }
    // Closing the handles does not end the process, so without `wait` the program runs on by
    // itself.
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  return all;
}

int List() {
  for (const auto& name : AllNames()) {
    Item item;
    // Printed before loading, so that an unreadable task still gets a line with its name.
    std::cout << name << "  ";
    if (FAILED(LoadItem(name, item))) {
      std::cout << "(unreadable)\n";
      continue;
    }
    // The two formats store opposite senses: a 1.0 file flags a disabled task, a 2.0 definition
    // says whether it is enabled.
    bool enabled =
        item.is_job ? !(item.job.flags & TASK_FLAG_DISABLED) : item.definition.settings.enabled;
    std::size_t triggers = item.is_job ? item.job.triggers.size() : item.definition.triggers.size();
    std::cout << (enabled ? "enabled" : "disabled") << ", " << triggers << " trigger(s), "
              << Programs(item).size() << " action(s)";
    std::int64_t now = machine::EmulatedNowNs();
    // The search needs an end because Fires returns every firing in the window. 400 days is longer
    // than a year, so a yearly trigger still shows its next run. The LL keeps the product, about
    // 3.5e16, in 64 bits.
    auto next = Fires(item, now, now + 400LL * 86400 * 1000000000);
    if (!next.empty())
      std::cout << ", next run " << FormatUtc(next.front());
    std::cout << "\n";
  }
  return 0;
}

int Show(const std::string& name) {
  Item item;
  if (!Load(name, item))
    return 1;
  // The XML is written from the loaded definition, so it need not match the stored file byte for
  // byte.
  std::cout << (item.is_job ? DescribeJob(item.job) : ToUtf8(tasks::WriteTaskXml(item.definition)));
  return 0;
}

int Delete(const std::string& name) {
  HRESULT hr =
      IsJobName(name) ? jobs::DeleteJob(JobBaseName(name)) : tasks::DeleteStoredTask(ToUtf16(name));
  if (FAILED(hr))
    return ErrorFailure("task '" + name + "'", static_cast<std::uint32_t>(hr));
  std::cout << "deleted " << name << "\n";
  return 0;
}

// Works in two passes: it first collects the firings of every task in the span, then replays them
// in time order. The list is fixed before anything runs, so a task that a program creates on the
// way does not fire in this call.
int Advance(const std::string& span_text) {
  std::int64_t span = 0;
  (void)ParseSpan(span_text, span);  // checked when the command line was read
  std::int64_t start = machine::EmulatedNowNs();
  std::int64_t end = start + span;
  std::vector<std::pair<std::int64_t, std::string>> firings;
  for (const auto& name : AllNames()) {
    Item item;
    if (FAILED(LoadItem(name, item)))
      continue;
    for (std::int64_t t : Fires(item, start, end))
      firings.emplace_back(t, name);
  }
  // Pairs compare by time and then by name, so tasks due at the same moment run in name order.
  std::sort(firings.begin(), firings.end());
  for (const auto& [time, name] : firings) {
    // The clock is set before the start, so that the program sees the time its trigger was due.
    if (!machine::SetClock(time))
      return Failure("cannot write machine.ini");
    // Loaded again for each firing, so that a change made by an earlier run takes effect.
    Item item;
    if (FAILED(LoadItem(name, item)))
      continue;  // deleted by an earlier run
    std::cout << FormatUtc(time) << " " << name << "\n";
    // The result is dropped: RunTask has already reported a failed start, and the later firings
    // still have to run.
    RunTask(item, true);
  }
  // If the clock has passed `end` while the programs ran, it stays where it is instead of being
  // set back.
  if (!machine::SetClock(std::max(end, machine::EmulatedNowNs())))
    return Failure("cannot write machine.ini");
  std::cout << "clock at " << FormatUtc(machine::EmulatedNowNs()) << ", " << firings.size()
            << " run(s)\n";
  return 0;
}

// The variable exists for its initializer, which registers the commands before main starts.
const bool registered = RegisterCommands(30, [](CommandSet& set) {
  auto* task = set.Add(&set.app(), "task",
                       "scheduled tasks (1.0 tasks are named NAME.job): list, show, run now, "
                       "delete, fire the triggers of a span of time");
  // Plain "task" does the same as "task list".
  set.Handle(task, List);
  set.Handle(set.Add(task, "list", "every task, its triggers and next run"), List);
  // One string serves the argument of all four subcommands below. The options write to it after
  // this function has returned, so each handler holds a shared_ptr copy to keep it alive, and
  // reads it only when it runs.
  auto text = std::make_shared<std::string>();
  auto* show = set.Add(task, "show", "the task's XML, or every field of a .job file");
  show->add_option("NAME", *text)->required();
  set.Handle(show, [=] { return Show(*text); });
  auto* run = set.Add(task, "run", "start the task's programs now");
  run->add_option("NAME", *text)->required();
  set.Handle(run, [=] {
    Item item;
    if (!Load(*text, item))
      return 1;
    // Status 1 means that some program could not be started. Nothing waits here, so the programs'
    // own exit codes play no part.
    return RunTask(item, false) ? 0 : 1;
  });
  auto* remove = set.Add(task, "delete", "delete the task");
  remove->add_option("NAME", *text)->required();
  set.Handle(remove, [=] { return Delete(*text); });
  auto* advance = set.Add(task, "advance", "move the clock, firing every trigger on the way");
  advance->add_option("SPAN", *text, "90s, 15m, 3h, 2d")->required()->check(Span());
  set.Handle(advance, [=] { return Advance(*text); });
});

}  // namespace
}  // namespace glint::tools
