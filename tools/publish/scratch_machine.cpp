/*
 * Sets up a throwaway simulated Windows machine in a temporary folder, so that the update
 * service's code can run against chosen installed versions. Create() makes the folder, the machine
 * and its clock, then prepares the process; Install() and Uninstall() write and remove an
 * edition's registry entries, and NewLogCodes() returns the codes logged since its last call. The
 * platform calls take no machine argument, so they act on state shared by the whole process. The
 * destructor removes the folder but does not reset that state.
 */
#include "tools/publish/scratch_machine.h"

#include <fstream>
#include <sstream>

#include "common/api_text.h"
#include "common/install_log.h"
#include "common/wide_text.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/machine/setup.h"
#include "platform/windows.h"

namespace glint::publish {
namespace {

std::u16string Wide(const std::string& text) {
  return Utf8ToWide(text);
}

// The edition and the suffix are appended without a separator, so "Plugin" with "ReleaseType"
// names a sibling key ending in "PluginReleaseType", not a subkey.
std::u16string EditionKey(const std::string& edition, const char16_t* suffix = u"") {
  return u"Software\\Quillmark\\GlintPlayer" + Wide(edition) + suffix;
}

// Creates the key when it is missing. `view` is added to the access rights: KEY_WOW64_64KEY
// selects the 64-bit registry view, and 0 leaves the process's default.
bool SetValue(const std::u16string& key_path,
              const char16_t* name,
              DWORD type,
              const void* data,
              DWORD size,
              REGSAM view = 0) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, ApiText(key_path), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS | view, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  bool ok = RegSetValueExW(key, ApiText(name), 0, type, static_cast<const BYTE*>(data), size) ==
            ERROR_SUCCESS;
  RegCloseKey(key);
  return ok;
}

bool SetString(const std::u16string& key,
               const char16_t* name,
               const std::u16string& value,
               REGSAM view = 0) {
  // REG_SZ data is measured in bytes with its terminator: "5.0" takes (3 + 1) * 2 = 8.
  return SetValue(key, name, REG_SZ, value.c_str(),
                  static_cast<DWORD>((value.size() + 1) * sizeof(char16_t)), view);
}

}  // namespace

std::unique_ptr<ScratchMachine> ScratchMachine::Create(std::int64_t clock_ns,
                                                       int windows,
                                                       std::string& error) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "glint-publish-check.XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name from here on.
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a temporary folder for the check's machine";
    return nullptr;
  }
  // The object owns the folder from this point, so the early return below also removes it.
  std::unique_ptr<ScratchMachine> machine(new ScratchMachine(pattern));
  bool ok = machine::InitializeMachine(machine->root_);
  // Windows 7 is version 6.1, build 7601; for any other number the profile stays as
  // InitializeMachine made it.
  if (ok && windows == 7)
    ok = machine::UpdateProfile(
        {{"windows", "major", "6"}, {"windows", "minor", "1"}, {"windows", "build", "7601"}});
  ok = ok && machine::SetClock(clock_ns);
  if (!ok) {
    error = "cannot set up the check's machine in " + pattern;
    return nullptr;
  }
  // The install log goes below the service's current directory, into a folder the player's
  // installer makes; without it the codes would be lost.
  std::error_code ignored;
  // Windows redirects a 32-bit process from System32 to SysWOW64, hence the difference from the
  // current directory set below.
  std::filesystem::create_directories(machine->root_ / "drive_c/Windows/SysWOW64/Quillmk/Glint",
                                      ignored);
  machine::DisableFaultsInThisProcess();
  platform::InitializeProcess({"GlintPlayerUpdateService", true});
  platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
  // Warnings carry the codes the table shows; the service writes them only in verbose mode.
  SetVerboseLogging(true);
  return machine;
}

ScratchMachine::~ScratchMachine() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(root_, ignored);
}

bool ScratchMachine::Install(const std::string& edition,
                             const std::string& version,
                             bool beta,
                             const std::filesystem::path& player32,
                             const std::filesystem::path& player64) {
  // Without player files the path names a file that does not exist: its hash cannot match any
  // patch, as on a machine whose files the publisher does not know.
  const std::u16string missing = u"C:\\Program Files (x86)\\Glint\\player.dll";
  auto windows_path = [&](const std::filesystem::path& file) {
    // A relative name is first resolved against the tool's own working directory.
    return file.empty() ? missing : machine::MapFromHost(std::filesystem::absolute(file));
  };
  DWORD release = beta ? 0 : 1;
  // Stops at the first failed write and leaves the earlier values in place. PlayerPath is written
  // once per registry view, the 32-bit file in the default one and the 64-bit file in the other.
  return SetString(EditionKey(edition), u"Version", Wide(version)) &&
         SetString(EditionKey(edition), u"PlayerPath", windows_path(player32)) &&
         SetString(EditionKey(edition), u"PlayerPath", windows_path(player64), KEY_WOW64_64KEY) &&
         SetValue(EditionKey(edition, u"ReleaseType"), u"Release", REG_DWORD, &release,
                  sizeof(release));
}

// Removes the three keys Install() writes to. The results are dropped, so keys that were never
// created do no harm.
void ScratchMachine::Uninstall(const std::string& edition) {
  (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, ApiText(EditionKey(edition)));
  (void)RegDeleteKeyExW(HKEY_LOCAL_MACHINE, ApiText(EditionKey(edition)), KEY_WOW64_64KEY, 0);
  (void)RegDeleteKeyW(HKEY_LOCAL_MACHINE, ApiText(EditionKey(edition, u"ReleaseType")));
}

std::vector<ScratchMachine::LoggedCode> ScratchMachine::NewLogCodes() {
  DWORD error = 0;
  auto log =
      machine::MapToHost(u"C:\\Windows\\System32\\" + std::u16string(kInstallLogPath), true, error);
  std::vector<LoggedCode> codes;
  std::ifstream in(log ? *log : std::filesystem::path(), std::ios::binary);
  // With no log to open there are no codes, and `log_read_` stays as it is.
  if (!in)
    return codes;
  // `log_read_` counts the bytes consumed by earlier calls, so only newer lines are read.
  in.seekg(static_cast<std::streamoff>(log_read_));
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::string raw = bytes.str();
  log_read_ += raw.size();
  std::u16string text;
  // The log is UTF-16 with the low byte first: 41 00 becomes 'A'.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
    text += static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                  (static_cast<unsigned char>(raw[i + 1]) << 8));
  std::istringstream lines(WideToUtf8(text));
  for (std::string line; std::getline(lines, line);) {
    // "Y-M-D+h-m-s.ms [level] CODE ..."; the detail lines of a syntax error carry no code.
    std::size_t at = line.find("] ");
    if (at == std::string::npos)
      continue;
    at += 2;
    std::size_t end = line.find_first_not_of("0123456789", at);
    // A line with something other than a digit after "] " is skipped. The first field is true when
    // the line is not marked "[info]".
    if (end != at)
      codes.push_back({line.find("[info]") == std::string::npos, line.substr(at, end - at)});
  }
  return codes;
}

}  // namespace glint::publish
