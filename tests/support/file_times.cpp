/*
 * Reads the machine's clock and creates files with chosen times through the Windows file calls,
 * converting between 64-bit ticks and the two 32-bit halves of a FILETIME.
 */
#include "tests/support/file_times.h"

#include "platform/windows.h"

namespace glint::testing {
namespace {

FILETIME ToFileTime(std::uint64_t ticks) {
  return {static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
}

}  // namespace

std::uint64_t NowTicks() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

bool PlantFile(const std::u16string& path,
               const std::string& content,
               std::uint64_t creation_ticks,
               std::uint64_t last_write_ticks) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  DWORD written = 0;
  // Empty content needs no write; a short write counts as failure.
  bool ok = content.empty() || (WriteFile(file, content.data(), static_cast<DWORD>(content.size()),
                                          &written, nullptr) &&
                                written == content.size());
  FILETIME creation = ToFileTime(creation_ticks);
  FILETIME last_write = ToFileTime(last_write_ticks);
  // Set after writing, since a write would itself update the last-write time.
  ok = ok && SetFileTime(file, &creation, &last_write, &last_write);
  // CloseHandle comes first so that the handle is closed even after a failure.
  return CloseHandle(file) && ok;
}

}  // namespace glint::testing
