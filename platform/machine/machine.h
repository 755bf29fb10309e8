// The emulated machine: a folder on the host that holds the profile
// (machine.ini), the drives, the registry, the fault plan and the runtime state of services.
// A process finds it through GLINT_MACHINE; without it the machine is ~/.glint/machine.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/machine/ini.h"

namespace glint::machine {

inline constexpr const char* kMachineEnvironmentVariable = "GLINT_MACHINE";
inline constexpr const char* kProfileFileName = "machine.ini";

// The machine folder of this process.
std::filesystem::path Root();
// Switches the process to another machine folder (tests that run several machines one after
// the other in one process); every cache of machine state is dropped.
void UseMachine(const std::filesystem::path& root);
// Changes whenever UseMachine switches machines, so that caches can tell they are stale.
std::uint64_t Generation();

// A machine-wide mutex between processes (flock on a file below Root()/locks).
class MachineLock {
 public:
  explicit MachineLock(std::string_view name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};

// Whole-file helpers for the machine's own state files.
[[nodiscard]] bool ReadHostFile(const std::filesystem::path& path, std::string& content);
// Writes a new file beside the old one and renames it over it, so that a reader (or a crash)
// sees either the old or the new content, never a torn one.
[[nodiscard]] bool WriteHostFileAtomically(const std::filesystem::path& path,
                                           std::string_view content);
// As WriteHostFileAtomically, and the new file is dated at least a microsecond after the file it
// replaces, whatever the host clock says. For files whose readers cache a parse for as long as
// (inode, modification time, size) stay the same: a rename-over write frees an inode number that
// the next write may take again, texts of equal size are common, and the host dates files by a
// clock that can stand still for milliseconds or step back, so without this a reader could take a
// newer file for the one it parsed. The caller holds the lock that orders the file's writers.
[[nodiscard]] bool ReplaceHostFileDatedAfterOld(const std::filesystem::path& path,
                                                std::string_view content);

// The profile, re-read whenever machine.ini changes on disk.
IniDocument Profile();
// A number that changes whenever the profile is re-read (and never otherwise), so that a caller
// can keep a value it derived from the profile without copying the profile on every use.
std::uint64_t ProfileRevision();
std::string ProfileString(std::string_view section,
                          std::string_view key,
                          std::string_view fallback);
long long ProfileInt(std::string_view section, std::string_view key, long long fallback);
double ProfileDouble(std::string_view section, std::string_view key, double fallback);
bool ProfileBool(std::string_view section, std::string_view key, bool fallback);

struct ProfileSetting {
  std::string section;
  std::string key;
  std::optional<std::string> value;  // nullopt removes the key
};
// Applies the settings under the profile lock and replaces machine.ini atomically.
[[nodiscard]] bool UpdateProfile(const std::vector<ProfileSetting>& settings);

}  // namespace glint::machine
