/*
 * Gives the update engine a simulated machine to run on and turns its install log back into plain
 * messages. SetUp builds the machine, the log folder and the run context in that order, and
 * TearDown releases the context before the machine goes. In between, tests adjust the shared
 * context and write registry values and files through the Windows calls, so the 32-bit redirection
 * applies to them too. The log is read and deleted directly on the host, under the redirected
 * folder.
 */
#include "tests/update/manifest_test_support.h"

#include <filesystem>

#include "common/wide_text.h"

namespace glint::testing {
namespace {

std::filesystem::path LogFolder(const std::filesystem::path& root) {
  // The service's current directory is System32, which a 32-bit program sees as SysWOW64.
  return root / "drive_c/Windows/SysWOW64/Quillmk/Glint";
}

void SetValue(HKEY key, const char16_t* name, const std::u16string& text) {
  EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>((text.size() + 1) * sizeof(char16_t))),
            0);
}

void SetValue(HKEY key, const char16_t* name, DWORD value) {
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)),
      0);
}

// A `view` of 0 means the process's own view, here the 32-bit one; KEY_WOW64_64KEY selects the
// native one. The caller closes the returned key.
HKEY CreateKey(const std::u16string& path, REGSAM view) {
  HKEY key = nullptr;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS | view,
                            nullptr, &key, nullptr),
            0);
  return key;
}

}  // namespace

void EngineTest::SetUp() {
  MachineTest::SetUp();
  RunAs32Bit(true);
  ResetVerboseLoggingForTesting();
  std::filesystem::create_directories(LogFolder(machine_root()));
  context_ =
      CreateUpdateRunContext(u"C:\\Program Files (x86)\\Glint\\GlintPlayerUpdateService.exe");
  ASSERT_NE(context_, nullptr);
  SetVerboseLogging(true);
  // Drops whatever the set-up itself logged, so a test sees only its own messages.
  ClearLog();
}

void EngineTest::TearDown() {
  DestroyUpdateRunContext();
  ResetVerboseLoggingForTesting();
  MachineTest::TearDown();
}

// Changes the live run context, so it affects only engine calls made afterwards.
void EngineTest::SetFacts(int windows_version_class, bool is_64bit_windows) {
  context_->windows_version_class = windows_version_class;
  context_->is_64bit_windows = is_64bit_windows;
}

void EngineTest::SetServerDomain(const std::u16string& domain) {
  context_->server_domain = domain;
}

// A negative number or an empty path leaves the value out altogether, while 0 is written as a real
// value.
void EngineTest::Install(const InstalledEdition& e) {
  std::u16string word = Utf8ToWide(e.word);
  std::u16string path = u"Software\\Quillmark\\GlintPlayer" + word;
  HKEY key = CreateKey(path, 0);
  SetValue(key, u"Version", e.version);
  if (!e.player_path.empty())
    SetValue(key, u"PlayerPath", e.player_path);
  if (e.debugger >= 0)
    SetValue(key, u"isScriptDebugger", static_cast<DWORD>(e.debugger));
  if (e.msi >= 0)
    SetValue(key, u"isMSI", static_cast<DWORD>(e.msi));
  RegCloseKey(key);
  if (!e.player_path64.empty()) {
    HKEY native = CreateKey(path, KEY_WOW64_64KEY);
    SetValue(native, u"PlayerPath", e.player_path64);
    RegCloseKey(native);
  }
  if (e.release >= 0) {
    // The name is appended without a backslash, giving a sibling key such as
    // GlintPlayerPluginReleaseType and not a subkey.
    HKEY release = CreateKey(path + u"ReleaseType", 0);
    SetValue(release, u"Release", static_cast<DWORD>(e.release));
    RegCloseKey(release);
  }
}

void EngineTest::WriteMachineFile(const std::u16string& windows_path, const std::string& bytes) {
  // CREATE_ALWAYS replaces an existing file, but the folder must already exist.
  HANDLE file = CreateFileW(windows_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  EXPECT_TRUE(WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
  CloseHandle(file);
}

std::vector<std::u16string> EngineTest::LogMessages() {
  std::u16string text =
      DecodeUtf16Le(ReadHostFile(LogFolder(machine_root()) / "GlintInstall32.log"));
  std::vector<std::u16string> messages;
  std::size_t start = 0;
  // A closing line break leaves `start` at the end of the text, so it adds no empty message.
  while (start < text.size()) {
    std::size_t end = text.find(u"\r\n", start);
    std::u16string line = text.substr(start, end - start);
    std::size_t level_end = line.find(u"] ");
    // Cuts after the first "] " only, so a later one stays in the message. A line without it is
    // kept whole.
    messages.push_back(level_end == std::u16string::npos ? line : line.substr(level_end + 2));
    if (end == std::u16string::npos)
      break;
    start = end + 2;
  }
  return messages;
}

void EngineTest::ClearLog() {
  std::error_code ignored;
  // The error code overload does not throw, so clearing a log that was never written is harmless.
  std::filesystem::remove(LogFolder(machine_root()) / "GlintInstall32.log", ignored);
}

}  // namespace glint::testing
