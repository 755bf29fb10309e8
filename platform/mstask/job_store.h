// The Task Scheduler 1.0 store: one "<name>.job" file per task in C:\Windows\Tasks, and the
// times at which a task's triggers fire on the emulated clock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/mstask/job_file.h"

namespace glint::platform::jobs {

inline constexpr std::u16string_view kJobExtension = u".job";

// The host file of a task; nothing for a name that cannot be a file name (empty, or holding
// one of \ / : * ? " < > |).
std::optional<std::filesystem::path> JobPath(std::u16string_view name);
// The host folder of C:\Windows\Tasks (never redirected: it is not below System32).
std::filesystem::path JobsFolder();
// `name` is the task's name without ".job". S_OK; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)
// when there is no such file (also when the folder cannot be read); what DecodeJob reports for
// a file that is not a task.
HRESULT LoadJob(std::u16string_view name, Job& job);
// Writes the file whole (a reader never sees half a task); creates the folder when missing.
[[nodiscard]] bool SaveJob(std::u16string_view name, const Job& job);
// S_OK, or HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), or E_ACCESSDENIED.
HRESULT DeleteJob(std::u16string_view name);
bool JobExists(std::u16string_view name);
// The names of the tasks (without ".job"), sorted.
std::vector<std::u16string> ListJobs();

// The local time of the emulated clock as a SYSTEMTIME (a task's last run time is local).
SYSTEMTIME LocalNow();

// Every time in (after, until], ns since 1970 UTC, at which a trigger of the task fires: a
// task that is not disabled, its once and daily triggers that are not disabled, the begin date
// and start time in the machine's local time, the end date when the trigger has one, and the
// repetition every MinutesInterval for MinutesDuration. Other trigger kinds do not fire on the
// clock.
std::vector<std::int64_t> JobFireTimes(const Job& job,
                                       std::int64_t after_ns,
                                       std::int64_t until_ns);

}  // namespace glint::platform::jobs
