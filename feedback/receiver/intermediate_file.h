// One connection's intermediate file: created with CreateFileW for writing and no sharing at all,
// and held open until the connection ends. Because nobody else can open it while the handle
// lives, the processing pass (which opens intermediate files for reading with FILE_SHARE_READ)
// gets ERROR_SHARING_VIOLATION for the file of a connection that is still open, skips it and
// leaves it in place. After a crash of the service the handle is gone with the process, so the
// file is processed normally: nothing needs cleaning up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/windows.h"

class IntermediateFile {
 public:
  // Bytes gathered before one WriteFile; 63 connections hold at most 63 of these buffers.
  static constexpr std::size_t kBufferSize = 32 * 1024;

  IntermediateFile() = default;
  IntermediateFile(const IntermediateFile&) = delete;
  IntermediateFile& operator=(const IntermediateFile&) = delete;
  ~IntermediateFile();

  // Creates the file, which must not exist yet, in the folder the path names (a full path:
  // ERROR_PATH_NOT_FOUND for one without a named folder); false with the last error set when it
  // cannot be created.
  [[nodiscard]] bool Create(const std::u16string& path);
  // Appends bytes through the buffer; false when a write failed (the file then takes no more).
  [[nodiscard]] bool Append(const char* bytes, std::size_t length);
  // Writes what is buffered and closes the handle; false when a write failed.
  bool Close();
  // Closes the handle without writing the buffer and deletes the file.
  void Remove();

  bool is_open() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Bytes handed to Append so far (written or buffered).
  std::uint64_t stored() const { return stored_; }

 private:
  [[nodiscard]] bool WriteAll(const char* bytes, std::size_t length);
  [[nodiscard]] bool Flush();

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::u16string path_;
  std::vector<char> buffer_;
  std::uint64_t stored_ = 0;
};
