// check: reads the whole machine (profile, registry hives, both task stores, fault plan, services)
// and lists every problem it finds, one per line; exit 0 when there is none.
#include <iostream>
#include <vector>

#include "platform/advapi32/registry_store.h"
#include "platform/advapi32/services_internal.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "platform/mstask/job_store.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"
#include "tools/cli/win_errors.h"
#include "tools/machine/commands.h"
#include "tools/machine/job_text.h"

namespace glint::tools {
namespace {

using Problems = std::vector<std::string>;

std::string At(const std::filesystem::path& file, long long line) {
  return file.string() + (line > 0 ? ":" + std::to_string(line) : std::string()) + ": ";
}

// Works on the raw text of the file rather than on the loaded profile, so that each problem can
// carry its line number.
void CheckProfile(Problems& problems) {
  std::filesystem::path file = machine::Root() / machine::kProfileFileName;
  std::string text;
  if (!machine::ReadHostFile(file, text)) {
    problems.push_back(At(file, 0) + "cannot be read");
    // Without any text there is nothing to check, so the read failure stays the only profile
    // problem.
    return;
  }
  for (const auto& problem : machine::CheckProfileText(text))
    problems.push_back(At(file, problem.line) + problem.message);
}

void CheckHives(Problems& problems) {
  using platform::registry::Hive;
  for (Hive hive : {Hive::kLocalMachine, Hive::kUsers}) {
    // A null result means the hive has no problem; otherwise the one error found is reported, so a
    // hive adds at most one entry.
    if (auto error = platform::registry::HiveProblem(hive))
      problems.push_back(
          At(platform::registry::HiveFile(hive), static_cast<long long>(error->line)) +
          error->message);
  }
}

// Covers both task stores. One unreadable task adds an entry and the loop goes on, so a single run
// names all the tasks that fail to load.
void CheckTasks(Problems& problems) {
  namespace tasks = platform::tasks;
  for (const auto& name : tasks::ListTasks()) {
    tasks::Definition definition;
    HRESULT hr = tasks::LoadTask(name, definition);
    if (FAILED(hr))
      problems.push_back("task " + platform::ToUtf8(name) +
                         " cannot be read: " + cli::DescribeError(static_cast<std::uint32_t>(hr)));
  }
  // Task Scheduler 1.0: each .job file read as the scheduler reads it, and what would keep it
  // from running.
  for (const auto& name : platform::jobs::ListJobs()) {
    // The path is built for the messages only; LoadJob finds the task by its name.
    std::string file = (platform::jobs::JobsFolder() / (platform::ToUtf8(name) + ".job")).string();
    platform::jobs::Job job;
    HRESULT hr = platform::jobs::LoadJob(name, job);
    if (FAILED(hr)) {
      problems.push_back(file + ": cannot be read as a task: " +
                         cli::DescribeError(static_cast<std::uint32_t>(hr)));
      // After a failed load the fields of `job` cannot be relied on, so JobProblems must not see
      // them.
      continue;
    }
    for (const auto& problem : JobProblems(job))
      problems.push_back(file + ": " + problem);
  }
}

void CheckFaultPlan(Problems& problems) {
  std::filesystem::path file = machine::Root() / machine::kFaultPlanFileName;
  for (const auto& problem : machine::CheckFaultPlan())
    problems.push_back(At(file, problem.line) + problem.message);
}

// A service gives at most one entry: either its registration fails to load, with the reason in
// `error`, or it loads without an ImagePath. The null test has to come first because the second
// branch dereferences `config`.
void CheckServices(Problems& problems) {
  for (const auto& name : platform::services::ServiceNames()) {
    DWORD error = 0;
    auto config = platform::services::LoadConfig(name, error);
    if (!config) {
      problems.push_back("service " + platform::ToUtf8(name) +
                         ": the registration cannot be read: " + cli::DescribeError(error));
    } else if (config->image_path.empty()) {
      problems.push_back("service " + platform::ToUtf8(name) + " has no ImagePath");
    }
  }
}

int Check() {
  Problems problems;
  // The profile and the hives come first because their result decides whether services and tasks
  // are looked at. An entry from either one skips both, so a later run can list problems that this
  // one did not reach.
  CheckProfile(problems);
  CheckHives(problems);
  // The services and tasks are read through the registry and the task folder; with a damaged
  // hive their reports would only repeat it.
  if (problems.empty()) {
    CheckServices(problems);
    CheckTasks(problems);
  }
  // Runs whatever was found before, since it does not depend on the services or tasks.
  CheckFaultPlan(problems);
  for (const auto& problem : problems)
    std::cout << problem << "\n";
  if (problems.empty()) {
    std::cout << "no problems found in " << machine::Root().string() << "\n";
    return 0;
  }
  std::cout << problems.size() << " problem(s) found\n";
  return 1;
}

// The initializer runs before main and only stores the callback; main calls it once the app
// exists. Order 5 lists the command after init, profile and clock (0) and before fault (10).
// Handle keeps its default, so main refuses a folder without a machine before Check starts.
const bool registered = RegisterCommands(5, [](CommandSet& set) {
  set.Handle(set.Add(&set.app(), "check",
                     "read the whole machine and list every problem (exit 0 when none)"),
             Check);
});

}  // namespace
}  // namespace glint::tools
