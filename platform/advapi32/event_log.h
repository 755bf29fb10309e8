// The classic event log (winbase.h): RegisterEventSourceW, ReportEventW, DeregisterEventSource,
// and the machine's Application log behind them.
//
// Records are kept in <machine>/state/eventlog/Application.evt, shared by every process of the
// machine. The log is bounded as Windows bounds one: the values of
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application, MaxSize (bytes, rounded down to a
// multiple of 64 KiB, at least 64 KiB; 1 MiB when the value is absent) and Retention (0 or absent:
// the oldest records are overwritten to make room; any other value: once full, new records are
// dropped silently, and the report still succeeds, as on Windows).
//
// A record keeps what Windows keeps (source, type, category, event id, insertion strings, the
// time it was written); its text is made when the log is read, from the message table of the
// file that the source's EventMessageFile names (see RenderEventDescription).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/errors.h"
#include "platform/win/types.h"

using PSID = void*;

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

inline constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;

// RegisterEventSourceW: a handle for reporting under `source_name`; the source need not be
// registered (its records then render as "description cannot be found"). A NULL or empty server
// name is this machine; any other server 1722 (the emulated machine has no network neighbours);
// a NULL or empty source 87.
HANDLE RegisterEventSourceW(LPCWSTR server_name, LPCWSTR source_name);
// DeregisterEventSource: closes the handle; unknown or already closed 6.
BOOL DeregisterEventSource(HANDLE event_log);
// ReportEventW: writes one record. Unknown handle 6; a type other than the six EVENTLOG_* values
// 87; strings NULL with a count, a NULL string, or a string over 31,839 characters 87; raw data
// NULL with a size 87. The SID and the raw data are accepted and not kept.
BOOL ReportEventW(HANDLE event_log,
                  WORD type,
                  WORD category,
                  DWORD event_id,
                  PSID user_sid,
                  WORD num_strings,
                  DWORD data_size,
                  LPCWSTR* strings,
                  LPVOID raw_data);

namespace glint::platform::event_log {

inline constexpr std::uint64_t kDefaultMaxSize = 1024 * 1024;
inline constexpr std::uint64_t kSizeGranule = 64 * 1024;
inline constexpr std::size_t kMaxInsertionLength = 31839;
inline constexpr const char16_t* kApplicationKey =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";

struct EventRecord {
  std::uint32_t number = 0;  // record number, from 1, never reused
  std::int64_t time_ns = 0;  // emulated UTC, nanoseconds since 1970
  WORD type = EVENTLOG_INFORMATION_TYPE;
  WORD category = 0;
  DWORD event_id = 0;  // all 32 bits; the viewer shows the low 16
  std::u16string source;
  std::vector<std::u16string> strings;
};

// The host file and the bound that apply now (read from the registry on every write).
std::filesystem::path ApplicationLogFile();
std::uint64_t ApplicationLogMaxSize();

// Appends a record under the machine's event-log lock (its number and time are filled in);
// false with a Windows error when the log file cannot be written.
[[nodiscard]] bool AppendRecord(EventRecord& record, DWORD& error);
// Every record of the Application log, oldest first; a line that cannot be read is skipped.
std::vector<EventRecord> ReadApplicationLog();

// Message tables: programs register theirs at start-up (generated from resources/messages), as
// string tables are; a tool that renders the log links the tables it reads. `module` is the
// image name without extension.
void RegisterMessage(std::string_view module, DWORD id, std::u16string_view text);
std::optional<std::u16string> FindMessage(std::string_view module, DWORD id);
// FormatMessage's insert rules: %1..%99 the insertion strings (missing ones stay as written),
// %n a line break, %% a percent sign, %r a carriage return, %0 ends the text; a trailing line
// break of the table text is dropped.
std::u16string FormatInserts(std::u16string_view pattern,
                             const std::vector<std::u16string>& inserts);
// The description a viewer shows: the source's EventMessageFile (registry) names the module whose
// table holds the text; without one, Windows' "cannot be found" text with the insertion strings.
std::u16string RenderEventDescription(const EventRecord& record);

}  // namespace glint::platform::event_log
