// The .JOB file format of Task Scheduler 1.0: a fixed-length section of 68 bytes, then a
// variable-length section (running instance count, application name, parameters, working
// directory, author, comment, user data, reserved data, triggers). Little-endian throughout;
// what is written and what is read is listed in platform/mstask/README.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mstask/mstask.h"

namespace glint::platform::jobs {

inline constexpr std::size_t kFixedLength = 68;
inline constexpr WORD kFileVersion = 1;
inline constexpr WORD kTriggerSize = 48;
inline constexpr DWORD kNormalPriority = 0x20;  // NORMAL_PRIORITY_CLASS
inline constexpr DWORD kDefaultMaxRunMs = 72u * 3600u * 1000u;

struct Job {
  // Fixed-length section.
  WORD product_version = 0x0501;
  WORD file_version = kFileVersion;
  GUID uuid{};
  WORD error_retry_count = 0;
  WORD error_retry_interval = 0;
  WORD idle_deadline = 60;
  WORD idle_wait = 10;
  DWORD priority = kNormalPriority;
  DWORD max_run_time_ms = kDefaultMaxRunMs;
  DWORD exit_code = 0;
  HRESULT status = SCHED_S_TASK_HAS_NOT_RUN;
  DWORD flags = 0;
  SYSTEMTIME last_run{};  // all zero: never run
  // Variable-length section.
  WORD running_instances = 0;
  std::u16string application;
  std::u16string parameters;
  std::u16string working_directory;
  std::u16string author;
  std::u16string comment;
  std::string user_data;
  // The reserved data, when present: the HRESULT of the last failed start and the task flags
  // the scheduler keeps for itself.
  std::optional<std::pair<HRESULT, DWORD>> reserved;
  std::vector<TASK_TRIGGER> triggers;
};

// The file's bytes. Strings and user data longer than a 16-bit count allows are cut there.
std::string EncodeJob(const Job& job);
// Reads a file. S_OK; SCHED_E_UNKNOWN_OBJECT_VERSION for a file version other than 1;
// SCHED_E_INVALID_TASK for bytes that are not a .job file (too short, a count or offset that
// points past the end, a string without its terminating zero, a trigger size other than 48).
// Bytes after the triggers (the signature only Windows can make) are ignored.
HRESULT DecodeJob(std::string_view bytes, Job& job);

// What SetTrigger refuses: E_INVALIDARG, or S_OK for a trigger the scheduler can run.
HRESULT CheckTrigger(const TASK_TRIGGER& trigger);

}  // namespace glint::platform::jobs
