// The machine tool's commands. Each command module registers its verbs here so that a new
// area (registry, services, tasks, network) is one new file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace glint::tools {

using Args = std::vector<std::string>;

struct Command {
  std::string usage;    // "clock set TIME" ...
  std::string summary;  // one line for the help text
  std::function<int(const Args&)> run;
};

// Registers a command under its first word (e.g. "clock"); the command handles its own
// sub-commands. Used by static registrars, one per command file.
bool RegisterCommand(const std::string& word, Command command);
const std::map<std::string, Command>& Commands();

// Prints an error in the tool's form and returns the exit code for bad usage (2).
int UsageError(const std::string& message);

}  // namespace glint::tools
