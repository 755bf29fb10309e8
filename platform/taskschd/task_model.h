// The Task Scheduler's data: a task definition, its task XML form, the store of registered tasks
// in C:\Windows\System32\Tasks and the times at which a task's triggers fire.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/taskschd/taskschd.h"

namespace glint::platform::tasks {

struct Repetition {
  std::u16string interval;  // empty: no repetition
  std::u16string duration;  // empty: indefinitely
  bool stop_at_duration_end = false;
};

struct Trigger {
  TASK_TRIGGER_TYPE2 type = TASK_TRIGGER_TIME;
  std::u16string id;
  bool enabled = true;
  std::u16string start_boundary;
  std::u16string end_boundary;
  std::u16string execution_time_limit;
  Repetition repetition;
  short days_interval = 1;  // daily triggers
};

struct ExecAction {
  std::u16string id;
  std::u16string path;
  std::u16string arguments;
  std::u16string working_directory;
};

// The defaults are those of a new task (ITaskService::NewTask).
struct Settings {
  TASK_COMPATIBILITY compatibility = TASK_COMPATIBILITY_V2;
  TASK_INSTANCES_POLICY multiple_instances = TASK_INSTANCES_IGNORE_NEW;
  bool disallow_start_if_on_batteries = true;
  bool stop_if_going_on_batteries = true;
  bool allow_hard_terminate = true;
  bool start_when_available = false;
  bool run_only_if_network_available = false;
  bool allow_demand_start = true;
  bool enabled = true;
  bool hidden = false;
  bool run_only_if_idle = false;
  bool wake_to_run = false;
  std::u16string execution_time_limit = u"PT72H";
  int priority = 7;
};

struct Registration {
  std::u16string author;
  std::u16string description;
  std::u16string date;
  std::u16string version;
  std::u16string uri;
  std::u16string source;
  std::u16string documentation;
};

struct Principal {
  std::u16string user_id;
  std::optional<TASK_LOGON_TYPE> logon_type;
  TASK_RUNLEVEL_TYPE run_level = TASK_RUNLEVEL_LUA;
};

struct Definition {
  Registration registration;
  std::vector<std::shared_ptr<Trigger>> triggers;
  std::vector<std::shared_ptr<ExecAction>> actions;
  Settings settings;
  Principal principal;
};

// A deep copy (the triggers and actions are shared with the COM objects that edit them).
Definition Clone(const Definition& definition);

// Task XML without the declaration's encoding concerns: the document text.
std::u16string WriteTaskXml(const Definition& definition);
// Reads a task document; elements may come in any order. Returns S_OK, SCHED_E_MALFORMEDXML for
// text that is not XML (also for a document of more than a million UTF-16 units or with
// elements nested more than 32 deep, refused before the parser runs), SCHED_E_NAMESPACE for a
// document without the task namespace.
HRESULT ReadTaskXml(std::u16string_view xml, Definition& definition);
inline constexpr HRESULT SCHED_E_NAMESPACE = static_cast<HRESULT>(0x80041330u);
inline constexpr HRESULT SCHED_E_MISSINGNODE = static_cast<HRESULT>(0x80041319u);

// The store. Names are task paths below the root folder ("Tessel Glint Player Updater" or
// "Sub\Name"); a leading backslash is ignored.
std::filesystem::path TasksFolder();
// HRESULT_FROM_WIN32(2) for an absent task, (3) for a task in a folder that does not exist.
HRESULT LoadTask(std::u16string_view name, Definition& definition);
[[nodiscard]] bool SaveTask(std::u16string_view name, const Definition& definition);
HRESULT DeleteStoredTask(std::u16string_view name);
std::vector<std::u16string> ListTasks();

// ISO 8601 durations ("PT1H", "P1D", "P1DT30M") in seconds.
std::optional<std::int64_t> ParseDuration(std::u16string_view text);
// "2000-01-01T00:37:00Z" (UTC) or without Z (local time of the machine), in ns since 1970.
std::optional<std::int64_t> ParseBoundary(std::u16string_view text);
// Every time in (after, until] at which an enabled time or daily trigger of the task fires,
// repetitions included, in order. Other trigger kinds do not fire on the clock.
std::vector<std::int64_t> FireTimes(const Definition& definition,
                                    std::int64_t after_ns,
                                    std::int64_t until_ns);

}  // namespace glint::platform::tasks
