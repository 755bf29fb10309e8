// fault list | clear | add NAME error=CODE ... | names: the fault plan that makes platform calls
// (and allocation sites of the programs) fail.
#include <iostream>
#include <memory>
#include <vector>

#include "platform/machine/fault_names.h"
#include "platform/machine/fault_plan.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

// Prints the entries as parsed and formatted again, not the lines of the file, so what shows is
// how the plan was understood.
int List() {
  for (const auto& entry : machine::ReadFaultPlan())
    std::cout << machine::FormatFaultEntry(entry) << "\n";
  return 0;
}

// The shell has split the entry into words; joining them with single blanks restores the one-line
// form the parser reads. The words NAME, error=5 and times=2 become "NAME error=5 times=2".
int Add(const std::vector<std::string>& words) {
  std::string line;
  for (const auto& word : words)
    line += (line.empty() ? "" : " ") + word;
  auto entry = machine::ParseFaultEntry(line);
  if (!entry)
    return UsageError("cannot read fault '" + line +
                      "' (NAME error=CODE [after=N] [times=N|always] [process=IMAGE] "
                      "[match=TEXT], N a whole number)");
  // Checked before writing, because an entry with a misspelt name could be stored and then never
  // make anything fail.
  if (!machine::IsKnownFaultName(entry->name))
    return UsageError("no call or allocation site is named " + entry->name +
                      " (glint-machine fault names lists them)");
  return machine::AddFault(*entry) ? 0 : Failure("cannot write the fault plan");
}

const bool registered = RegisterCommands(10, [](CommandSet& set) {
  auto* fault = set.Add(&set.app(), "fault", "the fault plan that makes platform calls fail");
  set.Handle(fault, List);
  set.Handle(set.Add(fault, "list", "print the plan's entries"), List);
  set.Handle(set.Add(fault, "clear", "remove every entry"),
             [] { return machine::ClearFaults() ? 0 : Failure("cannot write the fault plan"); });
  auto words = std::make_shared<std::vector<std::string>>();
  auto* add = set.Add(fault, "add", "add an entry (comments and other lines are kept)");
  // Two words are the least an entry can have, NAME and error=CODE; the four optional settings
  // bring the most to six.
  add->add_option("ENTRY", *words,
                  "NAME error=CODE [after=N] [times=N|always] [process=IMAGE] [match=TEXT]")
      ->required()
      ->expected(2, 6);
  set.Handle(add, [=] { return Add(*words); });
  // False because the list of names does not depend on a machine, so it can be read before one has
  // been created.
  set.Handle(
      set.Add(fault, "names", "list the calls and allocation sites the plan can fail"),
      [] {
        for (auto name : machine::FaultNames())
          std::cout << name << "\n";
        return 0;
      },
      false);
});

}  // namespace
}  // namespace glint::tools
