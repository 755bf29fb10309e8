/*
 * Gives each test its own emulated machine in a temporary host folder. SetUp creates the folder,
 * initializes the machine in it, publishes its root in the environment and then sets the process
 * state; TearDown deletes the folder. HostPath and SetProfile rely on the machine that SetUp
 * initialized.
 */
#include "tests/support/machine_fixture.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/kernel32/process_state.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/machine/setup.h"

namespace glint::testing {

std::u16string DecodeUtf16Le(const std::string& bytes) {
  std::u16string text;
  text.reserve(bytes.size() / 2);
  // Low byte first: 0x41 0x00 becomes 0x0041. The casts to unsigned char keep bytes from 0x80 up
  // from being sign-extended into the other half.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

void MachineTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-test-XXXXXX").string();
  // mkdtemp replaces the X's in the buffer it is given, so the pattern must be a writable string.
  char* made = ::mkdtemp(pattern.data());
  ASSERT_NE(made, nullptr);
  root_ = made;
  ASSERT_TRUE(machine::InitializeMachine(root_));
  ::setenv(machine::kMachineEnvironmentVariable, root_.c_str(), 1);
  platform::InitializeProcess({"platform_tests", true});
  platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
  platform::SetThreadRedirectionDisabled(false);
}

void MachineTest::TearDown() {
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

std::filesystem::path MachineTest::HostPath(const std::u16string& windows_path) const {
  DWORD error = 0;
  auto host = machine::MapToHost(windows_path, false, error);
  // A path that cannot be mapped gives an empty path; the error code is dropped.
  return host ? *host : std::filesystem::path();
}

void MachineTest::SetProfile(const std::string& section,
                             const std::string& key,
                             const std::string& value) {
  // A failed assertion ends only this helper; the calling test runs on, marked as failed.
  ASSERT_TRUE(machine::UpdateProfile({{section, key, value}}));
}

void MachineTest::RunAs32Bit(bool is_32bit) {
  platform::InitializeProcess({"platform_tests", is_32bit});
  platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
}

void MachineTest::WriteHostFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A file that cannot be opened reads as an empty string.
std::string MachineTest::ReadHostFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace glint::testing
