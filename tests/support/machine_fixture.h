// A fresh emulated machine for each test, thrown away afterwards, and the sentinel habit of the
// conformance tests: set the last error to 0xdeadbeef before a call, then check what the call
// left.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/kernel32/error.h"

namespace glint::testing {

inline constexpr DWORD kSentinel = 0xDEADBEEF;

// UTF-16LE bytes (the install log, task XML) as text; an odd last byte is dropped.
std::u16string DecodeUtf16Le(const std::string& bytes);

class MachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The host folder of the machine and of a Windows path on it.
  const std::filesystem::path& machine_root() const { return root_; }
  std::filesystem::path HostPath(const std::u16string& windows_path) const;
  // Profile changes for this machine (section, key, value).
  void SetProfile(const std::string& section, const std::string& key, const std::string& value);
  // Runs this test's process as a 32-bit (WOW64) or a native program.
  void RunAs32Bit(bool is_32bit);
  // Writes a host file with the given bytes, creating folders.
  void WriteHostFile(const std::filesystem::path& path, const std::string& bytes);
  std::string ReadHostFile(const std::filesystem::path& path);

 private:
  std::filesystem::path root_;
};

}  // namespace glint::testing
