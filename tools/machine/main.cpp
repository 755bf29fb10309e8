// glint-machine: creates and inspects an emulated machine. The machine is the folder given by
// --machine DIR or GLINT_MACHINE (default ~/.glint/machine).
#include <cstdlib>
#include <iostream>

#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "tools/machine/commands.h"

namespace glint::tools {

std::map<std::string, Command>& MutableCommands() {
  static auto* commands = new std::map<std::string, Command>();
  return *commands;
}

bool RegisterCommand(const std::string& word, Command command) {
  MutableCommands().emplace(word, std::move(command));
  return true;
}

const std::map<std::string, Command>& Commands() {
  return MutableCommands();
}

int UsageError(const std::string& message) {
  std::cerr << "glint-machine: " << message << "\n";
  return 2;
}

namespace {

void PrintHelp() {
  std::cout << "usage: glint-machine [--machine DIR] COMMAND ...\n\ncommands:\n";
  for (const auto& [word, command] : Commands())
    std::cout << "  " << command.usage << "\n      " << command.summary << "\n";
}

}  // namespace
}  // namespace glint::tools

int main(int argc, char** argv) {
  using namespace glint;
  tools::Args args(argv + 1, argv + argc);
  if (args.size() >= 2 && args[0] == "--machine") {
    ::setenv(machine::kMachineEnvironmentVariable, args[1].c_str(), 1);
    args.erase(args.begin(), args.begin() + 2);
  }
  // The tool sets a machine up; the machine's fault plan is for the programs under test.
  machine::DisableFaultsInThisProcess();
  platform::InitializeProcess({"glint-machine", false});
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    tools::PrintHelp();
    return args.empty() ? 2 : 0;
  }
  auto found = tools::Commands().find(args[0]);
  if (found == tools::Commands().end())
    return tools::UsageError("unknown command '" + args[0] + "' (see glint-machine help)");
  return found->second.run(tools::Args(args.begin() + 1, args.end()));
}
