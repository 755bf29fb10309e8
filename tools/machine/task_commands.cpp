// task list | show NAME | run NAME | advance SPAN: the machine's scheduled tasks. "run" starts a
// task's program now, as the Task Scheduler does for a demand start (LocalSystem environment,
// its working directory or system32); "advance" moves the emulated clock forward and fires every
// trigger that falls due on the way, in order.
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
#include "platform/taskschd/task_model.h"
#include "platform/text.h"
#include "tools/machine/commands.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

using platform::ToUtf8;
namespace tasks = platform::tasks;

bool Load(const std::string& name, tasks::Definition& definition) {
  HRESULT hr = tasks::LoadTask(platform::ToUtf16(name), definition);
  if (FAILED(hr)) {
    ErrorFailure("task '" + name + "'", static_cast<std::uint32_t>(hr));
    return false;
  }
  return true;
}

std::u16string CommandLineOf(const tasks::ExecAction& action) {
  std::u16string line = u"\"" + action.path + u"\"";
  if (!action.arguments.empty())
    line += u" " + action.arguments;
  return line;
}

// Starts every action of a task; with `wait`, until each program ended (60 s at most).
bool RunTask(const std::string& name, const tasks::Definition& definition, bool wait) {
  std::u16string environment;
  for (const auto& [key, value] : platform::services::LocalSystemEnvironment())
    environment += key + u"=" + value + u'\0';
  environment += u'\0';
  bool all = true;
  for (const auto& action : definition.actions) {
    std::u16string line = CommandLineOf(*action);
    std::u16string directory =
        action->working_directory.empty() ? u"C:\\Windows\\system32" : action->working_directory;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, environment.data(),
                        directory.c_str(), nullptr, &info)) {
      ErrorFailure("task '" + name + "' cannot start " + ToUtf8(line), GetLastError());
      all = false;
      continue;
    }
    std::cout << "started " << ToUtf8(line) << " (pid " << info.dwProcessId << ")\n";
    if (wait)
      WaitForSingleObject(info.hProcess, 60000);
    CloseHandle(info.hProcess);
    CloseHandle(info.hThread);
  }
  return all;
}

int List() {
  for (const auto& name : tasks::ListTasks()) {
    tasks::Definition d;
    bool ok = SUCCEEDED(tasks::LoadTask(name, d));
    std::cout << ToUtf8(name) << "  ";
    if (!ok) {
      std::cout << "(unreadable)\n";
      continue;
    }
    std::cout << (d.settings.enabled ? "enabled" : "disabled") << ", " << d.triggers.size()
              << " trigger(s), " << d.actions.size() << " action(s)";
    std::int64_t now = machine::EmulatedNowNs();
    auto next = tasks::FireTimes(d, now, now + 400LL * 86400 * 1000000000);
    if (!next.empty())
      std::cout << ", next run " << FormatUtc(next.front());
    std::cout << "\n";
  }
  return 0;
}

int Show(const std::string& name) {
  tasks::Definition d;
  if (!Load(name, d))
    return 1;
  std::cout << ToUtf8(tasks::WriteTaskXml(d));
  return 0;
}

int Advance(const std::string& span_text) {
  std::int64_t span = 0;
  (void)ParseSpan(span_text, span);  // checked when the command line was read
  std::int64_t start = machine::EmulatedNowNs();
  std::int64_t end = start + span;
  std::vector<std::pair<std::int64_t, std::u16string>> firings;
  for (const auto& name : tasks::ListTasks()) {
    tasks::Definition d;
    if (FAILED(tasks::LoadTask(name, d)))
      continue;
    for (std::int64_t t : tasks::FireTimes(d, start, end))
      firings.emplace_back(t, name);
  }
  std::sort(firings.begin(), firings.end());
  for (const auto& [time, name] : firings) {
    if (!machine::SetClock(time))
      return Failure("cannot write machine.ini");
    tasks::Definition d;
    if (FAILED(tasks::LoadTask(name, d)))
      continue;  // deleted by an earlier run
    std::cout << FormatUtc(time) << " " << ToUtf8(name) << "\n";
    RunTask(ToUtf8(name), d, true);
  }
  if (!machine::SetClock(std::max(end, machine::EmulatedNowNs())))
    return Failure("cannot write machine.ini");
  std::cout << "clock at " << FormatUtc(machine::EmulatedNowNs()) << ", " << firings.size()
            << " run(s)\n";
  return 0;
}

const bool registered = RegisterCommands(30, [](CommandSet& set) {
  auto* task = set.Add(&set.app(), "task",
                       "scheduled tasks: list, show the XML, run now, fire the triggers of a "
                       "span of time");
  set.Handle(task, List);
  set.Handle(set.Add(task, "list", "every task, its triggers and next run"), List);
  auto text = std::make_shared<std::string>();
  auto* show = set.Add(task, "show", "the task's XML");
  show->add_option("NAME", *text)->required();
  set.Handle(show, [=] { return Show(*text); });
  auto* run = set.Add(task, "run", "start the task's programs now");
  run->add_option("NAME", *text)->required();
  set.Handle(run, [=] {
    tasks::Definition d;
    if (!Load(*text, d))
      return 1;
    return RunTask(*text, d, false) ? 0 : 1;
  });
  auto* advance = set.Add(task, "advance", "move the clock, firing every trigger on the way");
  advance->add_option("SPAN", *text, "90s, 15m, 3h, 2d")->required()->check(Span());
  set.Handle(advance, [=] { return Advance(*text); });
});

}  // namespace
}  // namespace glint::tools
