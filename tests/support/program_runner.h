// Starting the project's real programs from a test, on the test's machine, with a deadline.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace glint::testing {

struct ProgramRun {
  int exit_code = -1;      // the program's exit status (0..255 as the host reports it)
  bool timed_out = false;  // killed at the deadline
  std::string output;      // standard output and error
  std::string errors;      // standard error alone, when ProgramOptions::separate_errors
};

struct ProgramOptions {
  std::filesystem::path machine;         // GLINT_MACHINE of the child
  std::filesystem::path host_directory;  // host working folder; empty: the test's
  std::string windows_directory;         // GLINT_CWD; empty: derived from the host folder
  std::chrono::seconds deadline{60};
  std::vector<std::pair<std::string, std::string>> environment;  // extra host variables
  bool separate_errors = false;  // standard error to ProgramRun::errors, not to output
};

// The path of a program built by this project (build/bin/<name>).
std::filesystem::path BuiltProgram(const std::string& name);

// Runs `program` with `args`, waits until it ends or the deadline passes.
ProgramRun RunBuiltProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const ProgramOptions& options);

// Polls `condition` until it holds or the deadline passes; true when it held.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds deadline = std::chrono::seconds(30));

}  // namespace glint::testing
