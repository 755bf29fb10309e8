// glint-machine: creates and inspects an emulated machine. The machine is the folder given by
// --machine DIR or GLINT_MACHINE (default ~/.glint/machine); every command but init (and the
// list of fault names) refuses a folder that holds no machine.
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <vector>

#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "tools/cli/win_errors.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

std::vector<std::pair<int, CommandAdder>>& Adders() {
  static auto* adders = new std::vector<std::pair<int, CommandAdder>>();
  return *adders;
}

}  // namespace

bool RegisterCommands(int order, CommandAdder adder) {
  Adders().emplace_back(order, adder);
  return true;
}

CLI::App* CommandSet::Add(CLI::App* parent, const std::string& name, const std::string& summary) {
  return parent->add_subcommand(name, summary);
}

void CommandSet::Handle(CLI::App* command, std::function<int()> run, bool needs_machine) {
  handlers_[command] = {std::move(run), needs_machine};
}

const CommandSet::Handler* CommandSet::Selected() const {
  const CLI::App* current = &app_;
  while (!current->get_subcommands().empty())
    current = current->get_subcommands().front();
  auto found = handlers_.find(current);
  return found == handlers_.end() ? nullptr : &found->second;
}

int UsageError(const std::string& message) {
  return cli::UsageError(kTool, message);
}

int Failure(const std::string& message) {
  return cli::Failure(kTool, message);
}

int ErrorFailure(const std::string& what, long long error) {
  return Failure(what + ": " + cli::DescribeError(error));
}

}  // namespace glint::tools

int main(int argc, char** argv) {
  using namespace glint;
  CLI::App app{"Creates, inspects and changes an emulated machine."};
  tools::cli::Configure(app, tools::kTool);
  std::string machine_folder;
  app.add_option("--machine", machine_folder,
                 "the machine folder (default: $GLINT_MACHINE, else ~/.glint/machine)");
  app.require_subcommand(1);
  app.fallthrough();  // --machine may also follow the command
  tools::CommandSet commands(app);
  auto& adders = tools::Adders();
  std::stable_sort(adders.begin(), adders.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [order, adder] : adders)
    adder(commands);
  if (auto code = tools::cli::Parse(app, argc, argv))
    return *code;
  if (!machine_folder.empty()) {
    // Programs the tool starts (task run) find the machine through the variable too.
    ::setenv(machine::kMachineEnvironmentVariable, machine_folder.c_str(), 1);
    machine::UseMachine(machine_folder);
  }
  const auto* handler = commands.Selected();
  if (handler == nullptr)
    return tools::UsageError("the command needs a sub-command");
  // Checked before anything runs: a command on a folder without a machine would otherwise
  // build half a machine there.
  if (handler->needs_machine && !machine::IsMachine(machine::Root())) {
    std::cerr << tools::kTool << ": " << machine::NoMachineMessage(machine::Root()) << "\n";
    return tools::cli::kExitUsage;
  }
  // The tool sets a machine up; the machine's fault plan is for the programs under test.
  machine::DisableFaultsInThisProcess();
  platform::InitializeProcess({"glint-machine", false});
  return handler->run();
}
