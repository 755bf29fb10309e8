// Creating a machine: the profile with Windows 10 x64 defaults and the standard folders of
// drive C. Each module that keeps state in the machine adds its defaults here.
#pragma once

#include <filesystem>
#include <string>

namespace glint::machine {

struct MachineOptions {
  std::string architecture = "AMD64";  // AMD64, x86 or ARM64
};

// Creates (or completes) a machine in `root` and makes it this process's machine.
[[nodiscard]] bool InitializeMachine(const std::filesystem::path& root,
                                     const MachineOptions& options = {});

}  // namespace glint::machine
