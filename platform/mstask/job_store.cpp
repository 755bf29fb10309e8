// .job files in C:\Windows\Tasks, and the calendar of their triggers, which is that of the
// Task Scheduler 2.0 emulation once a 1.0 trigger is read as a time or daily trigger.
#include "platform/mstask/job_store.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/taskschd/task_model.h"
#include "platform/text.h"

namespace glint::platform::jobs {

std::optional<std::filesystem::path> JobPath(std::u16string_view name) {
  // Without separators the name stays a single file in the Tasks folder. The result is also empty
  // when the path has no host counterpart, so callers must test it.
  if (name.empty() || name.find_first_of(u"\\/:*?\"<>|") != std::u16string_view::npos)
    return std::nullopt;
  DWORD error = 0;
  return machine::MapToHost(
      u"C:\\Windows\\Tasks\\" + std::u16string(name) + std::u16string(kJobExtension), false, error);
}

namespace {

std::u16string Boundary(WORD year, WORD month, WORD day, WORD hour, WORD minute, WORD second = 0) {
  // Six WORDs of up to 5 digits, 5 separators and the zero need at most 36 bytes. The fields are
  // padded, so hour 9 and minute 7 give T09:07:00.
  char text[40];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                second);
  return ToUtf16(text);  // no Z: local time, as 1.0 triggers are
}

// A 1.0 trigger as the 2.0 model's time or daily trigger; nothing for other kinds.
std::shared_ptr<tasks::Trigger> AsCalendarTrigger(const TASK_TRIGGER& t) {
  if (t.TriggerType != TASK_TIME_TRIGGER_ONCE && t.TriggerType != TASK_TIME_TRIGGER_DAILY)
    return nullptr;
  auto trigger = std::make_shared<tasks::Trigger>();
  trigger->type = t.TriggerType == TASK_TIME_TRIGGER_DAILY ? TASK_TRIGGER_DAILY : TASK_TRIGGER_TIME;
  trigger->enabled = !(t.rgFlags & TASK_TRIGGER_FLAG_DISABLED);
  trigger->start_boundary =
      Boundary(t.wBeginYear, t.wBeginMonth, t.wBeginDay, t.wStartHour, t.wStartMinute);
  // The end date is the last day on which the trigger fires.
  if (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)
    trigger->end_boundary = Boundary(t.wEndYear, t.wEndMonth, t.wEndDay, 23, 59, 59);
  // An interval of 0 means no repetition and leaves both fields unset. Minutes are not turned into
  // hours: 90 becomes PT90M.
  if (t.MinutesInterval != 0) {
    trigger->repetition.interval = u"PT" + ToUtf16(std::to_string(t.MinutesInterval)) + u"M";
    trigger->repetition.duration = u"PT" + ToUtf16(std::to_string(t.MinutesDuration)) + u"M";
  }
  trigger->days_interval =
      t.TriggerType == TASK_TIME_TRIGGER_DAILY ? static_cast<short>(t.Type.Daily.DaysInterval) : 1;
  return trigger;
}

}  // namespace

std::filesystem::path JobsFolder() {
  DWORD error = 0;
  // Without a mapping the path is empty; it cannot be opened as a folder, so ListJobs then returns
  // no names.
  return machine::MapToHost(u"C:\\Windows\\Tasks", false, error).value_or("");
}

HRESULT LoadJob(std::u16string_view name, Job& job) {
  auto file = JobPath(name);
  std::string bytes;
  std::error_code ignored;
  // A refused name, a folder and an unreadable file all give "file not found"; the task errors of
  // DecodeJob appear only for bytes that were read.
  if (!file || std::filesystem::is_directory(*file, ignored) ||
      !machine::ReadHostFile(*file, bytes))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  return DecodeJob(bytes, job);
}

bool SaveJob(std::u16string_view name, const Job& job) {
  auto file = JobPath(name);
  if (!file)
    return false;
  std::error_code ignored;
  // The Tasks folder is made on demand, since it is not among the standard folders that setup.cpp
  // creates.
  std::filesystem::create_directories(file->parent_path(), ignored);
  return machine::WriteHostFileAtomically(*file, EncodeJob(job));
}

HRESULT DeleteJob(std::u16string_view name) {
  auto file = JobPath(name);
  std::error_code error;
  if (!file || !std::filesystem::is_regular_file(*file, error))
    return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  // remove also returns false when the file has vanished since the test above, so that case gives
  // E_ACCESSDENIED too.
  return std::filesystem::remove(*file, error) ? S_OK : E_ACCESSDENIED;
}

bool JobExists(std::u16string_view name) {
  auto file = JobPath(name);
  std::error_code ignored;
  return file && std::filesystem::is_regular_file(*file, ignored);
}

std::vector<std::u16string> ListJobs() {
  std::vector<std::u16string> names;
  std::error_code error;
  // The error_code forms keep a missing or unreadable folder from throwing: the loop ends and the
  // names found so far are returned.
  for (auto it = std::filesystem::directory_iterator(JobsFolder(), error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::u16string file = ToUtf16(it->path().filename().string());
    // The size test comes first because it keeps the subtraction below from wrapping; it also
    // drops a file named by the extension alone, which would have an empty job name.
    if (!it->is_regular_file(error) || file.size() <= kJobExtension.size() ||
        !EqualsIgnoreCase(std::u16string_view(file).substr(file.size() - kJobExtension.size()),
                          kJobExtension))
      continue;
    names.push_back(file.substr(0, file.size() - kJobExtension.size()));
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable; the order is
  // by code unit, with capitals before small letters.
  std::sort(names.begin(), names.end());
  return names;
}

SYSTEMTIME LocalNow() {
  // The bias is what must be added to local time to get UTC, so it is subtracted here: a bias of
  // 300 minutes puts local time 18000 seconds behind UTC.
  std::int64_t local = machine::EmulatedNowNs() / 1000000000 -
                       static_cast<std::int64_t>(machine::TimeZoneBiasMinutes()) * 60;
  // The seconds are already shifted to the machine's zone, so they are split with gmtime_r;
  // localtime_r would apply the host's zone on top.
  std::time_t seconds = static_cast<std::time_t>(local);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  SYSTEMTIME t{};
  // tm counts years from 1900 and months from 0, SYSTEMTIME from 0 and 1; both count weekdays from
  // Sunday as 0. Milliseconds stay 0, as the time was cut to whole seconds.
  t.wYear = static_cast<WORD>(tm.tm_year + 1900);
  t.wMonth = static_cast<WORD>(tm.tm_mon + 1);
  t.wDayOfWeek = static_cast<WORD>(tm.tm_wday);
  t.wDay = static_cast<WORD>(tm.tm_mday);
  t.wHour = static_cast<WORD>(tm.tm_hour);
  t.wMinute = static_cast<WORD>(tm.tm_min);
  t.wSecond = static_cast<WORD>(tm.tm_sec);
  return t;
}

std::vector<std::int64_t> JobFireTimes(const Job& job, std::int64_t after, std::int64_t until) {
  if (job.flags & TASK_FLAG_DISABLED)
    return {};
  tasks::Definition calendar;
  // Kinds that AsCalendarTrigger does not convert add nothing, so a job with only weekly triggers
  // hands FireTimes an empty calendar.
  for (const auto& t : job.triggers) {
    if (auto trigger = AsCalendarTrigger(t))
      calendar.triggers.push_back(std::move(trigger));
  }
  return tasks::FireTimes(calendar, after, until);
}

}  // namespace glint::platform::jobs
