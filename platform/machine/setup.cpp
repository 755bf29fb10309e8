/*
 * Builds a machine folder in order: the folders of drive C, the state folder, the profile, the
 * registry defaults and the system modules. It can run again on an existing machine, because
 * folders that exist are accepted and profile keys that exist are left alone. Nothing is rolled
 * back when it returns false, so what earlier steps made stays in place.
 */
#include "platform/machine/setup.h"

#include <system_error>
#include <vector>

#include "platform/advapi32/registry_store.h"
#include "platform/kernel32/modules.h"
#include "platform/machine/machine.h"
#include "platform/winhttp/network_settings.h"

namespace glint::machine {
namespace {

// Windows 10 22H2 as a 64-bit workstation; our programs are 32-bit and so run under WOW64.
std::vector<ProfileSetting> DefaultProfile(const MachineOptions& options) {
  return {
      {"windows", "major", "10"},
      {"windows", "minor", "0"},
      {"windows", "build", "19045"},
      {"windows", "platform_id", "2"},
      {"windows", "product_type", "1"},
      {"windows", "suite_mask", "0x100"},
      {"windows", "service_pack_major", "0"},
      {"windows", "service_pack_minor", "0"},
      {"windows", "csd_version", ""},
      {"windows", "server_r2", "0"},
      {"windows", "architecture", options.architecture},
      {"windows", "ui_language", "1033"},
      {"windows", "computer_name", "GLINT-PC"},
      {"time", "bias_minutes", "0"},
      {"clock", "scale", "1"},
  };
}

std::vector<std::filesystem::path> StandardFolders(bool is_64bit) {
  std::vector<std::filesystem::path> folders = {
      "Windows/System32/config/systemprofile/AppData/Roaming",
      "Windows/System32/config/systemprofile/AppData/Local",
      "Windows/System32/Tasks",
      "Windows/Temp",
      "Program Files/Common Files",
      "ProgramData",
      "Users/Public",
  };
  if (is_64bit) {
    folders.push_back("Windows/SysWOW64/config/systemprofile/AppData/Roaming");
    folders.push_back("Windows/SysWOW64/config/systemprofile/AppData/Local");
    folders.push_back("Program Files (x86)/Common Files");
  }
  return folders;
}

}  // namespace

bool InitializeMachine(const std::filesystem::path& root, const MachineOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(root, error);
  if (error)
    return false;
  // This has to come before the profile and registry calls below, which take no root and work on
  // the process's current machine.
  UseMachine(root);
  // Everything but "x86" counts as 64-bit, so ARM64 gets the SysWOW64 and Program Files (x86)
  // folders too.
  bool is_64bit = options.architecture != "x86";
  for (const auto& folder : StandardFolders(is_64bit)) {
    // A folder that exists already is not an error here, which is what lets a second run pass.
    std::filesystem::create_directories(root / "drive_c" / folder, error);
    if (error)
      return false;
  }
  std::filesystem::create_directories(root / "state", error);
  // Keys that the profile already has keep their values, so init completes a machine.
  IniDocument current = Profile();
  std::vector<ProfileSetting> missing;
  std::vector<ProfileSetting> defaults = DefaultProfile(options);
  for (auto& setting : winhttp::NetworkDefaults())
    defaults.push_back(setting);
  // A profile whose build is set to 7601 keeps it, while one without a build gets 19045; the
  // network defaults pass through the same test.
  for (auto& setting : defaults) {
    if (!current.Get(setting.section, setting.key))
      missing.push_back(setting);
  }
  if (!UpdateProfile(missing))
    return false;
  return platform::registry::InitializeRegistryDefaults(is_64bit) &&
         platform::InstallSystemModules(is_64bit);
}

}  // namespace glint::machine
