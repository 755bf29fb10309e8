// init, profile and clock: the commands that every machine needs.
#include <cmath>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>

#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "platform/machine/setup.h"
#include "tools/machine/commands.h"
#include "tools/machine/time_text.h"

namespace glint::tools {
namespace {

// Refuses what would damage or surprise: a non-empty folder that is not a machine (init would
// scatter a machine among someone's files), and an existing machine of another architecture
// (init completes a machine; it never turns one into another).
int Init(const std::string& folder, const std::string& architecture) {
  std::filesystem::path root = folder;
  std::error_code error;
  // The overloads taking an error_code return instead of throwing. A path that cannot be examined
  // counts as absent here, and InitializeMachine then has to succeed or fail on it.
  bool exists = std::filesystem::exists(root, error);
  if (exists && !std::filesystem::is_directory(root, error))
    return Failure(folder + " is a file, not a folder");
  // Has to be known before the emptiness test below: a machine folder is never empty, yet init
  // must accept it.
  bool is_machine = machine::IsMachine(root);
  if (exists && !is_machine && !std::filesystem::is_empty(root, error))
    return Failure(folder + " is not empty and holds no machine: give an empty or new folder");
  machine::MachineOptions options;
  // For an existing machine the profile decides. With x86 in machine.ini, leaving ARCH out or
  // giving x86 continues with x86, while ARM64 is refused before anything is written.
  if (is_machine) {
    std::string text;
    (void)machine::ReadHostFile(root / machine::kProfileFileName, text);
    auto current = machine::IniDocument::Parse(text).Get("windows", "architecture");
    // A profile that names no architecture counts as AMD64, the same default the command's help
    // gives.
    std::string existing = current ? *current : "AMD64";
    if (!architecture.empty() && architecture != existing)
      return Failure("the machine in " + folder + " is " + existing + ", not " + architecture +
                     ": init does not change a machine's architecture; use a new folder");
    // Passed on even when ARCH was left out, so that completing the machine does not fall back to
    // the default of MachineOptions.
    options.architecture = existing;
  } else if (!architecture.empty()) {
    // With a new folder and no ARCH, neither branch runs and the default in MachineOptions stands.
    options.architecture = architecture;
  }
  if (!machine::InitializeMachine(root, options))
    return Failure("cannot create a machine in " + folder);
  std::cout << "machine ready in " << machine::Root().string() << "\n";
  return 0;
}

void AddInit(CommandSet& set) {
  auto* init = set.Add(&set.app(), "init", "create a machine (Windows 10, 64-bit by default)");
  // CLI11 stores the arguments when main parses the command line, long after this function has
  // returned. The strings therefore live on the heap, and the handler's copies of the pointers
  // keep them alive until it has run. The other commands with arguments do the same.
  auto folder = std::make_shared<std::string>();
  auto architecture = std::make_shared<std::string>();
  init->add_option("DIR", *folder, "an empty or new folder, or an existing machine")->required();
  // The match is case-sensitive, so "amd64" is rejected at parsing; Init can then compare the
  // value with a plain string comparison.
  init->add_option("ARCH", *architecture, "AMD64 (default), x86 or ARM64")
      ->check(CLI::IsMember({"AMD64", "x86", "ARM64"}));
  // False lifts the check for an existing machine, without which init could not create the first
  // one.
  set.Handle(
      init, [=] { return Init(*folder, *architecture); }, false);
}

int ShowProfile() {
  std::string text;
  if (!machine::ReadHostFile(machine::Root() / machine::kProfileFileName, text))
    return Failure("cannot read " + (machine::Root() / machine::kProfileFileName).string());
  std::cout << text;
  return 0;
}

void AddProfile(CommandSet& set) {
  auto* profile = set.Add(&set.app(), "profile",
                          "show or change machine.ini (version, architecture, time zone...)");
  // Handled on the parent as well, so a bare "profile" acts like "profile show": Selected looks up
  // the last sub-command given, which is then `profile` itself.
  set.Handle(profile, ShowProfile);
  set.Handle(set.Add(profile, "show", "print machine.ini"), ShowProfile);
  struct Args {
    std::string section, key, value;
  };
  // get, set and unset fill the same Args. Each handler reads just the fields that its own
  // required options have set; get and unset leave `value` alone.
  auto args = std::make_shared<Args>();
  auto* get = set.Add(profile, "get", "print one value (exit 1 when it is not set)");
  get->add_option("SECTION", args->section)->required();
  get->add_option("KEY", args->key)->required();
  set.Handle(get, [=] {
    auto value = machine::Profile().Get(args->section, args->key);
    if (!value)
      return Failure("[" + args->section + "] " + args->key + " is not set");
    std::cout << *value << "\n";
    return 0;
  });
  auto* put = set.Add(profile, "set", "set one value (known keys are checked)");
  put->add_option("SECTION", args->section)->required();
  put->add_option("KEY", args->key)->required();
  put->add_option("VALUE", args->value)->required();
  set.Handle(put, [=] {
    // An empty string means the value is acceptable. A bad value is a usage error (exit 2) and
    // leaves the file as it was; a failed write is a plain failure (exit 1).
    std::string problem = machine::CheckProfileValue(args->section, args->key, args->value);
    if (!problem.empty())
      return UsageError("[" + args->section + "] " + args->key + ": " + problem);
    return machine::UpdateProfile({{args->section, args->key, args->value}})
               ? 0
               : Failure("cannot write machine.ini");
  });
  auto* unset = set.Add(profile, "unset", "remove one value");
  unset->add_option("SECTION", args->section)->required();
  unset->add_option("KEY", args->key)->required();
  // nullopt in place of a value asks UpdateProfile to remove the key. An empty string would be a
  // value instead.
  set.Handle(unset, [=] {
    return machine::UpdateProfile({{args->section, args->key, std::nullopt}})
               ? 0
               : Failure("cannot write machine.ini");
  });
}

int ShowClock() {
  std::cout << FormatUtc(machine::EmulatedNowNs()) << " scale " << machine::ClockScale() << "\n";
  return 0;
}

void AddClock(CommandSet& set) {
  auto* clock = set.Add(&set.app(), "clock", "the emulated clock");
  set.Handle(clock, ShowClock);
  set.Handle(set.Add(clock, "show", "print the emulated time (UTC) and the scale"), ShowClock);
  // Shared by set, advance and scale, each of which attaches its own validator to it.
  auto text = std::make_shared<std::string>();
  auto* put = set.Add(clock, "set", "set the emulated time");
  put->add_option("TIME", *text, "YYYY-MM-DDTHH:MM:SSZ (UTC)")->required()->check(UtcTime());
  // The UtcTime validator has already accepted the text during parsing, which is why the result of
  // ParseUtc is dropped. advance relies on Span in the same way.
  set.Handle(put, [=] {
    std::int64_t ns = 0;
    (void)ParseUtc(*text, ns);
    return machine::SetClock(ns) ? 0 : Failure("cannot write machine.ini");
  });
  auto* advance = set.Add(clock, "advance", "move the emulated time forward");
  advance->add_option("SPAN", *text, "90s, 15m, 3h, 2d or seconds")->required()->check(Span());
  set.Handle(advance, [=] {
    std::int64_t ns = 0;
    (void)ParseSpan(*text, ns);
    return machine::AdvanceClock(ns) ? 0 : Failure("cannot write machine.ini");
  });
  auto* scale = set.Add(clock, "scale", "emulated seconds per real second");
  // CLI11 takes an empty string from a validator as success and other text as the error message.
  // CheckProfileValue follows the same convention, so its result passes straight through, and this
  // command obeys the same rule as "profile set clock scale".
  scale->add_option("FACTOR", *text, "a number above 0, at most 1000000")
      ->required()
      ->check(CLI::Validator(
          [](std::string& value) { return machine::CheckProfileValue("clock", "scale", value); },
          "FACTOR"));
  set.Handle(scale, [=] {
    // std::stod throws on text that is no number; the validator above has to run first to keep
    // such text out.
    return machine::SetClockScale(std::stod(*text)) ? 0 : Failure("cannot write machine.ini");
  });
}

// Order 0 puts these three ahead of the commands registered with higher numbers, in the sequence
// they are added here.
const bool registered = RegisterCommands(0, [](CommandSet& set) {
  AddInit(set);
  AddProfile(set);
  AddClock(set);
});

}  // namespace
}  // namespace glint::tools
