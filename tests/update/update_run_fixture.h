// A machine ready for update runs: a 32-bit program's view, the policy file with silent updating
// and verbose logging on, a download host on loopback answering as the built-in host, installed
// editions in the registry, and a signed test installer that records how it was started.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/test_host.h"

namespace glint::testing {

class UpdateRunTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registry: an installed edition ("ActiveX", "Plugin", "Pepper") in the 32-bit view.
  void InstallEdition(
      const std::string& edition,
      const std::string& version,
      const std::string& player_path = "C:\\Windows\\SysWOW64\\Quillmk\\Glint\\Player.ocx");
  // The update state values, or nullopt when absent.
  std::optional<std::uint64_t> StateValue(const char16_t* name);
  void SetStateDword(const char16_t* name, std::uint32_t value);

  void WritePolicy(const std::string& text);
  std::string ReadPolicy();

  // Serves the standard manifests: major 32 with loudVer 31.0.0.160, and for folders 31 and 32
  // a version.xml announcing `latest` for every edition with the given check frequency, and a
  // patch.xml whose entry does not match.
  void ServeManifests(const std::string& latest = "32.0.0.100", int check_frequency = 2);
  // Serves `content` signed under the build's embedded CA as the Plugin's full installer.
  void ServeSignedInstaller(const std::string& url_path, const std::string& content);
  // The message ServeSignedInstaller serves: `content` signed under the build's development CA.
  std::string SignedInstaller(const std::string& content);
  // A shell script that records its arguments and working directory into `record`.
  std::string RecordingInstaller() const;
  std::filesystem::path installer_record() const { return machine_root() / "installer-ran.txt"; }
  // Where a checked installer is written, and the temporary folder downloads are received in.
  std::filesystem::path installed_installer() const {
    return machine_root() / "drive_c/Windows/SysWOW64/GlintPlayerInstaller.exe";
  }
  std::filesystem::path temp_folder() const { return machine_root() / "drive_c/Windows/Temp"; }
  // Makes the next run check and download again from a fresh install log: the last check and
  // the attempts so far are forgotten.
  void MakeDueAgain();

  // Builds the run context from the policy file (as the service role does) and runs once.
  void RunOnce();
  // The codes of the install log, in order (the number at the start of each message).
  std::vector<int> LoggedCodes();
  std::u16string LogText();

  std::unique_ptr<TestHost> host_;
  std::filesystem::path policy_folder_;
};

}  // namespace glint::testing
