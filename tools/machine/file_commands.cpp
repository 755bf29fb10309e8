// file time PATH [--created T] [--written T] [--accessed T]: shows, or sets, the times of a file
// (or folder) on the machine through the platform's GetFileTime and SetFileTime, so that a test
// can make a file look as old as it needs.
#include <iostream>
#include <memory>

#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/text.h"
#include "tools/machine/commands.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

// FILETIME counts 100 ns from 1601-01-01; the tool's times are nanoseconds from 1970.
constexpr std::int64_t kEpochDifference100ns = 116444736000000000LL;

// Drops what is finer than 100 ns, moves the epoch and splits the count into two 32-bit halves.
// Time 0 (1970-01-01) becomes 116444736000000000 ticks: high 0x019DB1DE, low 0xD53E8000.
FILETIME ToFileTime(std::int64_t unix_ns) {
  auto ticks = static_cast<std::uint64_t>(unix_ns / 100 + kEpochDifference100ns);
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

// The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined. The
// low half is unsigned, so it adds no sign bits to the upper part.
std::int64_t FromFileTime(const FILETIME& time) {
  auto ticks = (static_cast<std::int64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (ticks - kEpochDifference100ns) * 100;
}

struct Times {
  std::string path, created, written, accessed;
};

int FileTime(const Times& times) {
  bool change = !times.created.empty() || !times.written.empty() || !times.accessed.empty();
  // Write access is requested only when a time is to be set, so that just showing the times works
  // on a file that may not be changed.
  DWORD access = FILE_READ_ATTRIBUTES | (change ? FILE_WRITE_ATTRIBUTES : 0);
  // OPEN_EXISTING keeps a mistyped path from creating a file. FILE_FLAG_BACKUP_SEMANTICS is what
  // lets CreateFileW open a folder.
  HANDLE file = CreateFileW(platform::ToUtf16(times.path).c_str(), access,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return ErrorFailure("CreateFileW " + times.path, GetLastError());
  FILETIME created{}, written{}, accessed{};
  // Returns false for an option that was not given. That time is then passed as null to
  // SetFileTime, which leaves it unchanged.
  auto parse = [](const std::string& text, FILETIME& out) {
    std::int64_t ns = 0;
    if (text.empty() || !ParseUtc(text, ns))
      return false;
    out = ToFileTime(ns);
    return true;
  };
  bool has_created = parse(times.created, created);
  bool has_written = parse(times.written, written);
  bool has_accessed = parse(times.accessed, accessed);
  int result = 0;
  // SetFileTime takes creation, access, write, in that order; the access time comes before the
  // written one, unlike in Times and in the output.
  if (change && !SetFileTime(file, has_created ? &created : nullptr,
                             has_accessed ? &accessed : nullptr, has_written ? &written : nullptr))
    result = ErrorFailure("SetFileTime " + times.path, GetLastError());
  // Reads the times back even after setting them, so the output shows what the file now holds,
  // including times that were not changed. A failed set skips this and keeps its own error.
  if (result == 0 && !GetFileTime(file, &created, &accessed, &written))
    result = ErrorFailure("GetFileTime " + times.path, GetLastError());
  // Reached on success and failure alike. Both error branches have called GetLastError by now, so
  // closing the handle cannot disturb the code they report.
  CloseHandle(file);
  if (result == 0)
    std::cout << "created  " << FormatUtc(FromFileTime(created)) << "\nwritten  "
              << FormatUtc(FromFileTime(written)) << "\naccessed "
              << FormatUtc(FromFileTime(accessed)) << "\n";
  return result;
}

const bool registered = RegisterCommands(60, [](CommandSet& set) {
  auto* file = set.Add(&set.app(), "file", "files of the machine");
  // "file" alone has no handler; requiring a sub-command lets the parser report that.
  file->require_subcommand(1);
  auto times = std::make_shared<Times>();
  auto* time = set.Add(file, "time", "show a file's times, or set any of them");
  time->add_option("PATH", times->path, "a Windows path, e.g. C:\\ProgramData\\file.txt")
      ->required();
  time->add_option("--created", times->created, "creation time, YYYY-MM-DDTHH:MM:SSZ")
      ->check(UtcTime());
  time->add_option("--written", times->written, "last-write time")->check(UtcTime());
  time->add_option("--accessed", times->accessed, "last-access time")->check(UtcTime());
  set.Handle(time, [=] { return FileTime(*times); });
});

}  // namespace
}  // namespace glint::tools
