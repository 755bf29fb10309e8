/*
 * Decides whether a named call or allocation site should fail, following a text plan in the
 * machine's root directory. CheckFault first asks PlanMentions, which searches a cached copy of
 * the plan, and goes on only if the name occurs there. It then takes the "faults" lock, reads the
 * file again, uses the first entry that applies, counts it down and writes the plan back. The
 * counters live in the file, so processes sharing the machine share them. Each function that
 * writes the plan holds that lock and then calls NoteLocalChange, so this process does not go on
 * using its old copy.
 */
#include "platform/machine/fault_plan.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "platform/machine/fault_names.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::machine {
namespace {

std::atomic<bool> g_disabled{false};

std::mutex& ProcessNameMutex() {
  // Allocated and never freed, so calls made during static destruction can still use it. The same
  // holds for the name and the snapshot below.
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
std::string& ProcessName() {
  static std::string* name = new std::string();
  return *name;
}

std::filesystem::path PlanPath() {
  return Root() / kFaultPlanFileName;
}

bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle) {
  // An entry without a match text applies whatever the detail is.
  if (needle.empty())
    return true;
  // Adding on the left avoids an unsigned underflow when the needle is longer than the haystack.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i) {
    if (platform::EqualsIgnoreCase(haystack.substr(i, needle.size()), needle))
      return true;
  }
  return false;
}

// The plan's lines as they are in the file. Lines that are not entries (comments, blank lines,
// entries this version cannot read) are kept as they are whenever the plan is rewritten: the
// plan belongs to whoever wrote it, and a counter going down must not wipe their notes.
struct PlanLine {
  std::string text;
  std::optional<FaultEntry> entry;
};

std::vector<PlanLine> SplitPlan(std::string_view text) {
  std::vector<PlanLine> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    // A final newline does not produce an extra blank line, so rewriting the plan does not make it
    // grow.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    lines.push_back({std::string(line), ParseFaultEntry(line)});
  }
  return lines;
}

std::string JoinPlan(const std::vector<PlanLine>& lines) {
  std::string out;
  // Entries are written in normal form, so error=0x5 comes back as error=5; other lines keep their
  // text.
  for (const auto& line : lines)
    out += (line.entry ? FormatFaultEntry(*line.entry) : line.text) + "\n";
  return out;
}

std::vector<PlanLine> ReadPlanLines() {
  std::string text;
  return ReadHostFile(PlanPath(), text) ? SplitPlan(text) : std::vector<PlanLine>{};
}

bool Applies(const FaultEntry& entry, std::string_view name, std::string_view detail) {
  // The name must match exactly, including case, while the process and match texts ignore case. An
  // entry with a process does not apply while this process has no name set.
  if (entry.name != name || entry.times == 0)
    return false;
  if (!entry.process.empty()) {
    std::lock_guard lock(ProcessNameMutex());
    if (!platform::EqualsIgnoreCase(entry.process, ProcessName()))
      return false;
  }
  return ContainsIgnoreCase(detail, entry.match);
}

// What this process last saw of the plan. Every emulated call asks whether the plan names it,
// so the answer is kept: the file is looked at again only when this process changed it, when
// the machine changed, or after a short interval (another process may arm a fault while a
// program runs; it takes effect within that interval).
struct PlanSnapshot {
  std::mutex mutex;
  std::uint64_t generation = 0;
  // Differs from the initial g_local_epoch of 0, so the first call looks at the file.
  std::uint64_t local_epoch = ~0ull;
  std::chrono::steady_clock::time_point checked;
  std::filesystem::path path;
  // Inode, time and size are compared together, so a file replaced by one of equal size is still
  // noticed when its inode or time differs.
  ino_t inode = 0;
  std::int64_t mtime_ns = -1;
  off_t size = -1;
  std::string text;  // the plan's text when it last changed
};

PlanSnapshot& Snapshot() {
  static PlanSnapshot* snapshot = new PlanSnapshot();
  return *snapshot;
}

std::atomic<std::uint64_t> g_local_epoch{0};
constexpr auto kRecheckInterval = std::chrono::milliseconds(2);

void NoteLocalChange() {
  g_local_epoch.fetch_add(1);
}

// A cheap look without the machine lock: does the plan name this call at all?
bool PlanMentions(std::string_view name) {
  PlanSnapshot& snap = Snapshot();
  std::lock_guard lock(snap.mutex);
  auto now = std::chrono::steady_clock::now();
  std::uint64_t generation = Generation();
  // Loaded before the file is read: a local change made in between leaves the stored number
  // behind, and the next call looks again.
  std::uint64_t epoch = g_local_epoch.load();
  if (generation != snap.generation || epoch != snap.local_epoch ||
      now - snap.checked >= kRecheckInterval) {
    if (generation != snap.generation)
      snap.path = Root() / kFaultPlanFileName;
    snap.generation = generation;
    snap.local_epoch = epoch;
    snap.checked = now;
    struct stat info {};
    if (::stat(snap.path.c_str(), &info) != 0 || info.st_size == 0) {
      snap.text.clear();
      // No real size is -1, so a plan that appears later is read even if its inode and time match
      // the old ones.
      snap.size = -1;
    } else {
      std::int64_t mtime =
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
      if (info.st_ino != snap.inode || mtime != snap.mtime_ns || info.st_size != snap.size) {
        snap.inode = info.st_ino;
        snap.mtime_ns = mtime;
        snap.size = info.st_size;
        if (!ReadHostFile(snap.path, snap.text))
          snap.text.clear();
      }
    }
  }
  // A substring search may find too much, such as OpenProcess within OpenProcessToken or in a
  // note. That costs only the locked check in CheckFault, which compares whole names.
  return !snap.text.empty() && snap.text.find(name) != std::string::npos;
}

}  // namespace

namespace {

// A whole decimal (or 0x) number within [min, max]; "12abc", "" and overflow are refused.
template <typename T>
bool ParseWhole(const std::string& text, T min, T max, T& value) {
  // strtoull would skip a leading space and accept a sign, turning "-1" into a huge value.
  if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
    return false;
  char* end = nullptr;
  // strtoull reports overflow through errno but does not clear an older value.
  errno = 0;
  unsigned long long parsed = std::strtoull(text.c_str(), &end, 0);
  if (errno != 0 || *end != '\0' || parsed < static_cast<unsigned long long>(min) ||
      parsed > static_cast<unsigned long long>(max))
    return false;
  value = static_cast<T>(parsed);
  return true;
}

}  // namespace

// Reads a name followed by key=value tokens in any order. With "OpenProcess error=5 after=2
// times=1" the first two matching calls succeed, the third fails with 5, and the entry is then
// removed. One bad token rejects the whole line. Values cannot contain spaces, because tokens end
// at white space.
std::optional<FaultEntry> ParseFaultEntry(std::string_view line) {
  std::istringstream in{std::string(line)};
  FaultEntry entry;
  if (!(in >> entry.name) || entry.name.empty() || entry.name[0] == '#')
    return std::nullopt;
  std::string token;
  bool has_error = false;
  constexpr std::int64_t kMaxCount = std::int64_t{1} << 40;
  while (in >> token) {
    std::size_t eq = token.find('=');
    if (eq == std::string::npos)
      return std::nullopt;
    std::string key = token.substr(0, eq), value = token.substr(eq + 1);
    bool ok = true;
    if (key == "error") {
      ok = has_error = ParseWhole<std::uint32_t>(value, 0, 0xFFFFFFFFu, entry.error);
    } else if (key == "after") {
      ok = ParseWhole<std::int64_t>(value, 0, kMaxCount, entry.after);
    } else if (key == "times") {
      if (value == "always")
        entry.times = -1;
      else
        ok = ParseWhole<std::int64_t>(value, 1, kMaxCount, entry.times);
    } else if (key == "process" && !value.empty()) {
      entry.process = value;
    } else if (key == "match" && !value.empty()) {
      entry.match = value;
    } else {
      ok = false;
    }
    if (!ok)
      return std::nullopt;
  }
  // The error code is the one required key.
  if (!has_error)
    return std::nullopt;
  return entry;
}

std::string FormatFaultEntry(const FaultEntry& entry) {
  std::string out = entry.name + " error=" + std::to_string(entry.error);
  if (entry.after != 0)
    out += " after=" + std::to_string(entry.after);
  out += " times=" + (entry.times < 0 ? std::string("always") : std::to_string(entry.times));
  if (!entry.process.empty())
    out += " process=" + entry.process;
  if (!entry.match.empty())
    out += " match=" + entry.match;
  return out;
}

std::optional<std::uint32_t> CheckFault(std::string_view name, std::string_view detail) {
  if (g_disabled.load() || !PlanMentions(name))
    return std::nullopt;
  MachineLock lock("faults");
  // Read again under the lock because the cached text may be out of date, and because two
  // processes must not use up the same count.
  std::vector<PlanLine> lines = ReadPlanLines();
  std::optional<std::uint32_t> result;
  bool changed = false;
  for (auto& line : lines) {
    if (!line.entry || !Applies(*line.entry, name, detail))
      continue;
    FaultEntry& entry = *line.entry;
    changed = true;
    // Only the first entry that applies is touched, so several entries for one call work in turn:
    // the second starts once the first is spent and removed.
    if (entry.after > 0) {
      --entry.after;  // this call is one of the successes before the failures
      break;
    }
    if (entry.times > 0)
      --entry.times;
    result = entry.error;
    break;
  }
  if (changed) {
    // Drops spent entries only; notes and unreadable lines have no entry and stay.
    std::erase_if(lines, [](const PlanLine& l) { return l.entry && l.entry->times == 0; });
    (void)WriteHostFileAtomically(PlanPath(), JoinPlan(lines));
    NoteLocalChange();
  }
  return result;
}

std::optional<std::uint32_t> CheckFault(std::string_view name, std::u16string_view detail) {
  // The converted string is a temporary that lives until the call returns, which is long enough
  // because the result keeps no view of it.
  return CheckFault(name, std::string_view(platform::ToUtf8(detail)));
}

bool AllocationFails(std::string_view site) {
  // The detail is empty, so an entry with a match text does not apply to an allocation site.
  return CheckFault("alloc:" + std::string(site), std::string_view()).has_value();
}

void SetFaultProcessName(std::string_view image_name) {
  std::lock_guard lock(ProcessNameMutex());
  ProcessName() = std::string(image_name);
}

void DisableFaultsInThisProcess() {
  // Nothing here switches faults back on, so this lasts for the life of the process.
  g_disabled.store(true);
}

std::vector<FaultEntry> ReadFaultPlan() {
  std::vector<FaultEntry> entries;
  // Keeps the order of the file and leaves out lines that are not entries.
  for (auto& line : ReadPlanLines()) {
    if (line.entry)
      entries.push_back(std::move(*line.entry));
  }
  return entries;
}

std::vector<FaultPlanProblem> CheckFaultPlan() {
  std::vector<FaultPlanProblem> problems;
  int number = 0;
  for (const auto& line : ReadPlanLines()) {
    // Notes and blank lines are counted too, so the number is the line's place in the file,
    // starting at 1.
    ++number;
    std::string_view text = line.text;
    std::size_t start = text.find_first_not_of(" \t\r");
    if (start == std::string_view::npos || text[start] == '#')
      continue;
    if (!line.entry)
      problems.push_back({number, "cannot read '" + line.text + "'"});
    else if (!IsKnownFaultName(line.entry->name))
      problems.push_back({number, "no call or allocation site is named " + line.entry->name});
  }
  return problems;
}

// Replaces the whole plan, including notes and unreadable lines. The text of each line stays empty
// because JoinPlan formats the entry instead.
bool WriteFaultPlan(const std::vector<FaultEntry>& entries) {
  MachineLock lock("faults");
  std::vector<PlanLine> lines;
  for (const auto& entry : entries)
    lines.push_back({{}, entry});
  bool ok = WriteHostFileAtomically(PlanPath(), JoinPlan(lines));
  NoteLocalChange();
  return ok;
}

bool AddFault(const FaultEntry& entry) {
  MachineLock lock("faults");
  std::vector<PlanLine> lines = ReadPlanLines();
  // Added at the end, so an earlier entry that applies to the same call is used up first.
  lines.push_back({{}, entry});
  bool ok = WriteHostFileAtomically(PlanPath(), JoinPlan(lines));
  NoteLocalChange();
  return ok;
}

bool ClearFaults() {
  // Leaves an empty file, which PlanMentions treats like a missing one.
  return WriteFaultPlan({});
}

}  // namespace glint::machine
