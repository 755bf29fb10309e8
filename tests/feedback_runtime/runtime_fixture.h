// A fresh machine for each feedback runtime test, with the process-wide caches of the runtime
// (profile, system description, well-known folders, policy file path) forgotten, and helpers to
// log users on, write the policy file and plant files and links.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/machine_fixture.h"

namespace glint::testing {

class FeedbackRuntimeTest : public MachineTest {
 protected:
  void SetUp() override;
  // Forgets every cache, as a new service process would start.
  void NewProcess();
  void LogOn(const std::u16string& user);
  void LogOff(const std::u16string& user);
  void WritePolicy(const std::string& content);
  // The player data folder of a Windows 10 user with the roaming layout.
  static std::string PlayerFolder(const std::string& user = "ana");
  std::filesystem::path Host(const std::string& windows_path) const;
  // A host folder outside every profile with files that must survive every deletion.
  std::filesystem::path PlantPrecious();
  void ExpectPreciousIntact(const std::filesystem::path& folder);
};

}  // namespace glint::testing
