// The machine tool's commands. Each command file adds its sub-commands to the tool's CLI11 app
// and says what runs for each; a new area (registry, services, tasks, network) is one new file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tools/cli/cli.h"

namespace glint::tools {

inline constexpr const char* kTool = "glint-machine";

class CommandSet {
 public:
  struct Handler {
    std::function<int()> run;
    bool needs_machine = true;  // refused (exit 2) when the machine folder holds no machine
  };

  explicit CommandSet(CLI::App& app) : app_(app) {}
  CLI::App& app() { return app_; }
  // A sub-command of `parent` (the app itself for a top-level command).
  CLI::App* Add(CLI::App* parent, const std::string& name, const std::string& summary);
  // `run` runs when `command` is the last sub-command on the command line.
  void Handle(CLI::App* command, std::function<int()> run, bool needs_machine = true);
  // The handler of the command line just parsed, or null.
  const Handler* Selected() const;

 private:
  CLI::App& app_;
  std::map<const CLI::App*, Handler> handlers_;
};

// Called once per command file by a static registrar; `order` sorts the help listing.
using CommandAdder = void (*)(CommandSet&);
bool RegisterCommands(int order, CommandAdder adder);

// The users logged on to the machine, in session order.
std::vector<std::string> LoggedOnUsers();

// "glint-machine: MESSAGE" plus the pointer to --help; exit code 2.
int UsageError(const std::string& message);
// "glint-machine: MESSAGE"; exit code 1.
int Failure(const std::string& message);
// "glint-machine: WHAT: error N NAME (meaning)"; exit code 1.
int ErrorFailure(const std::string& what, long long error);

}  // namespace glint::tools
