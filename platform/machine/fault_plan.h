// The fault plan: a file in the machine folder ("faults.txt") that makes a named platform call,
// or a named allocation site, fail with a given error. It is re-read when it changes, so a test
// can arm it while a program runs. One entry per line:
//
//   NAME error=CODE [after=N] [times=N|times=always] [process=IMAGE] [match=TEXT]
//
// NAME is a Windows call ("CreateFileW") or an allocation site ("alloc:ServiceHost"). The entry
// lets `after` matching calls succeed, then fails `times` calls (default 1). `process` limits it
// to one program (image name without extension); `match` to calls whose detail (usually the
// path or name the call works on) contains TEXT, ignoring case. Counters are kept in the file
// itself, under a machine lock, so that they hold across processes. Lines starting with "#" are
// comments; they, and lines the plan cannot read, stay in the file as they were.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glint::machine {

inline constexpr const char* kFaultPlanFileName = "faults.txt";

struct FaultEntry {
  std::string name;
  std::uint32_t error = 0;
  std::int64_t after = 0;
  std::int64_t times = 1;  // -1: always
  std::string process;     // empty: every process
  std::string match;       // empty: every call
};

// The error to fail this call with, or nullopt to let it run. Consumes one use of the entry.
std::optional<std::uint32_t> CheckFault(std::string_view name, std::u16string_view detail = {});
std::optional<std::uint32_t> CheckFault(std::string_view name, std::string_view detail);

// True when the named allocation site must behave as if memory ran out.
bool AllocationFails(std::string_view site);

// The image name that `process=` entries compare against.
void SetFaultProcessName(std::string_view image_name);
// Tools that inspect or set up a machine are never failed by its plan.
void DisableFaultsInThisProcess();

// Reading and writing the plan (machine tool, tests). Lines that are not entries (comments,
// blank lines) are kept when an entry fires or one is added.
std::vector<FaultEntry> ReadFaultPlan();
// Lines of the plan that are neither comments nor entries this version can act on.
struct FaultPlanProblem {
  int line = 0;
  std::string message;
};
std::vector<FaultPlanProblem> CheckFaultPlan();
[[nodiscard]] bool WriteFaultPlan(const std::vector<FaultEntry>& entries);
[[nodiscard]] bool AddFault(const FaultEntry& entry);
[[nodiscard]] bool ClearFaults();
std::string FormatFaultEntry(const FaultEntry& entry);
std::optional<FaultEntry> ParseFaultEntry(std::string_view line);

}  // namespace glint::machine
