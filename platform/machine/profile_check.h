// Checking a machine before it is used: a folder is a machine when it holds machine.ini, and
// the profile must read cleanly, because a program that silently fell back to defaults would run
// on another clock, host map and trust store than the one its tester set up.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace glint::machine {

struct ProfileProblem {
  int line = 0;  // 0: the file as a whole
  std::string message;
};

// True when `root` holds a machine.ini file.
bool IsMachine(const std::filesystem::path& root);
// "no machine at ROOT: set GLINT_MACHINE or run glint-machine init ROOT".
std::string NoMachineMessage(const std::filesystem::path& root);

// What is wrong with a value of a profile key this system knows (empty when it is right or the
// key is not one it knows: a profile may carry notes of its own).
std::string CheckProfileValue(std::string_view section,
                              std::string_view key,
                              std::string_view value);
// Every problem of a profile's text: lines that cannot be read and known keys with wrong values.
std::vector<ProfileProblem> CheckProfileText(std::string_view text);

// Why a program must not run on this process's machine ("no machine at ...", or
// "<file>:<line>: <problem>" for a damaged profile), or empty when it may.
std::string StartupProblem();

}  // namespace glint::machine
