/*
 * Turns a loaded .job task into text, either as a full listing or as a list of reasons why it
 * would not run. DescribeJob writes one "key value" line per field and leaves flags, dates and
 * triggers to the small formatters above it. JobProblems uses the same trigger formatter, so a
 * refused trigger reads the same in both places. The functions share no changing state and only
 * read the job, which the caller must have loaded successfully.
 */
#include "tools/machine/job_text.h"

#include <cstdio>

#include "platform/text.h"

namespace glint::tools {
namespace {

using platform::ToUtf8;

std::string Hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

// The parts are not range-checked. Even three five-digit values with two dashes take 17 characters
// and the terminator, which fits the buffer.
std::string Date(WORD year, WORD month, WORD day) {
  char text[24];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u", year, month, day);
  return text;
}

// Gives the hex value first, so bits without a name in the table are still visible. Flags of 5
// give "0x00000005 (INTERACTIVE DISABLED)"; 0 gives just "0x00000000".
std::string FlagNames(DWORD flags) {
  static const std::pair<DWORD, const char*> kNames[] = {
      {TASK_FLAG_INTERACTIVE, "INTERACTIVE"},
      {TASK_FLAG_DELETE_WHEN_DONE, "DELETE_WHEN_DONE"},
      {TASK_FLAG_DISABLED, "DISABLED"},
      {TASK_FLAG_START_ONLY_IF_IDLE, "START_ONLY_IF_IDLE"},
      {TASK_FLAG_KILL_ON_IDLE_END, "KILL_ON_IDLE_END"},
      {TASK_FLAG_DONT_START_IF_ON_BATTERIES, "DONT_START_IF_ON_BATTERIES"},
      {TASK_FLAG_KILL_IF_GOING_ON_BATTERIES, "KILL_IF_GOING_ON_BATTERIES"},
      {TASK_FLAG_RUN_ONLY_IF_DOCKED, "RUN_ONLY_IF_DOCKED"},
      {TASK_FLAG_HIDDEN, "HIDDEN"},
      {TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET, "RUN_IF_CONNECTED_TO_INTERNET"},
      {TASK_FLAG_RESTART_ON_IDLE_RESUME, "RESTART_ON_IDLE_RESUME"},
      {TASK_FLAG_SYSTEM_REQUIRED, "SYSTEM_REQUIRED"},
      {TASK_FLAG_RUN_ONLY_IF_LOGGED_ON, "RUN_ONLY_IF_LOGGED_ON"},
  };
  std::string names;
  for (const auto& [bit, name] : kNames) {
    if (flags & bit)
      names += (names.empty() ? "" : " ") + std::string(name);
  }
  return Hex(flags) + (names.empty() ? "" : " (" + names + ")");
}

// One line for a trigger, for example "daily every 2 day(s) from 2024-01-05 at 09:30, no end
// date". It must cope with invalid triggers too, because JobProblems prints the ones that were
// refused.
std::string Schedule(const TASK_TRIGGER& t) {
  // Indexed by TriggerType, so the order must follow the TASK_TRIGGER_TYPE values from 0 (once) to
  // 7 (at logon).
  static const char* kTypes[] = {
      "once",    "daily",           "weekly",  "monthly by date", "monthly by weekday",
      "on idle", "at system start", "at logon"};
  // The type may be outside the table, and the range test keeps such a value from indexing past
  // it.
  std::string text = t.TriggerType >= 0 && t.TriggerType <= 7 ? kTypes[t.TriggerType] : "type ?";
  // t.Type is a union, so Daily may be read only when the trigger type says that it is the member
  // in use.
  if (t.TriggerType == TASK_TIME_TRIGGER_DAILY)
    text += " every " + std::to_string(t.Type.Daily.DaysInterval) + " day(s)";
  char start[16];  // two words of at most five digits
  std::snprintf(start, sizeof(start), "%02u:%02u", t.wStartHour, t.wStartMinute);
  text += " from " + Date(t.wBeginYear, t.wBeginMonth, t.wBeginDay) + " at " + start;
  // An interval of 0 means the trigger does not repeat, and the duration is then not shown.
  if (t.MinutesInterval != 0)
    text += ", every " + std::to_string(t.MinutesInterval) + " min for " +
            std::to_string(t.MinutesDuration) + " min";
  // The end date fields count only when this flag is set; without it they are not read.
  text += (t.rgFlags & TASK_TRIGGER_FLAG_HAS_END_DATE)
              ? ", until " + Date(t.wEndYear, t.wEndMonth, t.wEndDay)
              : ", no end date";
  if (t.rgFlags & TASK_TRIGGER_FLAG_DISABLED)
    text += ", disabled";
  if (t.wRandomMinutesInterval != 0)
    text += ", random delay " + std::to_string(t.wRandomMinutesInterval) + " min";
  return text;
}

}  // namespace

std::string DescribeJob(const platform::jobs::Job& job) {
  // The braces, dashes and 32 hex digits make 38 characters, so with the terminator 39 of the 40
  // bytes are used.
  char uuid[40];
  std::snprintf(uuid, sizeof(uuid), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                job.uuid.Data1, job.uuid.Data2, job.uuid.Data3, job.uuid.Data4[0],
                job.uuid.Data4[1], job.uuid.Data4[2], job.uuid.Data4[3], job.uuid.Data4[4],
                job.uuid.Data4[5], job.uuid.Data4[6], job.uuid.Data4[7]);
  std::string out;
  auto line = [&](const std::string& key, const std::string& value) {
    out += key + " " + value + "\n";
  };
  // The high byte is the major version and the low byte the minor one: 0x0501 prints as "5.1",
  // 0x0A00 as "10.0".
  line("product version",
       std::to_string(job.product_version >> 8) + "." + std::to_string(job.product_version & 0xFF));
  line("file version", std::to_string(job.file_version));
  line("uuid", uuid);
  line("application", ToUtf8(job.application));
  line("parameters", ToUtf8(job.parameters));
  line("working directory", ToUtf8(job.working_directory));
  line("creator", ToUtf8(job.author));
  line("comment", ToUtf8(job.comment));
  line("flags", FlagNames(job.flags));
  // The cast to unsigned shows the code as its plain 32-bit pattern, the form in which status
  // codes are usually looked up.
  line("status", Hex(static_cast<std::uint32_t>(job.status)));
  line("exit code", std::to_string(job.exit_code));
  const SYSTEMTIME& r = job.last_run;
  char last[64];
  std::snprintf(last, sizeof(last), "%04u-%02u-%02u %02u:%02u:%02u (local)", r.wYear, r.wMonth,
                r.wDay, r.wHour, r.wMinute, r.wSecond);
  // A year of 0 marks a task that has not run; the text formatted above is then ignored.
  line("last run", r.wYear == 0 ? "never" : last);
  line("running instances", std::to_string(job.running_instances));
  line("priority", Hex(job.priority));
  line("maximum run time", std::to_string(job.max_run_time_ms) + " ms");
  line("idle wait", std::to_string(job.idle_wait) + " min, deadline " +
                        std::to_string(job.idle_deadline) + " min");
  line("error retries", std::to_string(job.error_retry_count) + ", every " +
                            std::to_string(job.error_retry_interval) + " min");
  line("user data", std::to_string(job.user_data.size()) + " byte(s)");
  // This line appears only when the job carries the reserved data, so readers of the output cannot
  // count on it.
  if (job.reserved)
    line("start error", Hex(static_cast<std::uint32_t>(job.reserved->first)));
  // Triggers are numbered from 1, and JobProblems counts the same way, so a number in a problem
  // points to the matching line here.
  for (std::size_t i = 0; i < job.triggers.size(); ++i)
    line("trigger " + std::to_string(i + 1), Schedule(job.triggers[i]));
  return out;
}

// Collects all problems instead of stopping at the first; an empty result means none was found.
// The texts name no file, so the caller has to put the job's name in front, as the check command
// does.
std::vector<std::string> JobProblems(const platform::jobs::Job& job) {
  std::vector<std::string> problems;
  if (job.application.empty())
    problems.push_back("has no application name");
  for (std::size_t i = 0; i < job.triggers.size(); ++i) {
    // CheckTrigger decides what is valid, so this tool holds no trigger rules of its own that
    // could drift from it.
    if (FAILED(platform::jobs::CheckTrigger(job.triggers[i])))
      problems.push_back("trigger " + std::to_string(i + 1) +
                         " is not one the scheduler can run: " + Schedule(job.triggers[i]));
  }
  return problems;
}

}  // namespace glint::tools
