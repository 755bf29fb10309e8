// File access of the analytics code, all through the system's wide-character file calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows.h"

namespace analytics_files {

// Owns one file handle.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
  ~ScopedHandle() { Close(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
  HANDLE get() const { return handle_; }
  void Close();

 private:
  HANDLE handle_;
};

std::u16string Wide(std::string_view utf8);
std::u16string JoinWide(const std::u16string& folder, std::u16string_view name);

// Opens an existing file for reading, letting others read it too, and only when it is a plain
// file with one name: a link or junction is opened as itself and refused, and so is a file with
// a second name (a hard link planted in the tree may name a file whose content is not the
// service's to read). An invalid handle keeps the open's last error (ERROR_SHARING_VIOLATION:
// someone holds it open without sharing), or ERROR_ACCESS_DENIED for a refused file.
// `extra_access` (DELETE) lets the caller rename or delete the file it checked through the
// same handle.
[[nodiscard]] HANDLE OpenForReading(const std::u16string& path, DWORD extra_access = 0);
// True when `handle` is a plain file with one name.
[[nodiscard]] bool IsPlainSingleFile(HANDLE handle);
// Reads `size` bytes in pieces, handing each to `sink`; false when the file ends early.
template <typename Sink>
[[nodiscard]] bool ReadInPieces(HANDLE file, std::uint64_t size, Sink&& sink);
// The whole of a file opened as OpenForReading does; false for a file over `max_size` bytes.
[[nodiscard]] bool ReadWholeFile(const std::u16string& path,
                                 std::uint64_t max_size,
                                 std::string& content);
[[nodiscard]] bool WriteAll(HANDLE file, std::string_view bytes);
// Writes `content` to disk as a new file at `path`. Whatever stands at the name first (a stale
// file, a planted link) is removed as a name, and the file is created with CREATE_NEW, so
// nothing is ever written through a link or into a file with another name.
[[nodiscard]] bool WriteNewFile(const std::u16string& path, std::string_view content);
// Creates `path` as a new file for writing, as WriteNewFile does, with DELETE access so that
// the file written can be renamed or deleted through its handle.
[[nodiscard]] HANDLE CreateNewFile(const std::u16string& path);
// Names (not paths) of the files in `folder` whose names begin with `prefix`.
std::vector<std::u16string> FindFiles(const std::u16string& folder, std::u16string_view prefix);

inline constexpr DWORD kReadPiece = 64 * 1024;

template <typename Sink>
bool ReadInPieces(HANDLE file, std::uint64_t size, Sink&& sink) {
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, kReadPiece)));
  while (size > 0) {
    DWORD wanted = static_cast<DWORD>(std::min<std::uint64_t>(size, kReadPiece));
    DWORD got = 0;
    if (!ReadFile(file, piece.data(), wanted, &got, nullptr) || got == 0)
      return false;
    sink(piece.data(), got);
    size -= got;
  }
  return true;
}

}  // namespace analytics_files
