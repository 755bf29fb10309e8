// init, profile, clock and fault: the commands that every machine needs.
#include <chrono>
#include <ctime>
#include <iomanip>
#include <iostream>
#include <sstream>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/setup.h"
#include "tools/machine/commands.h"

namespace glint::tools {
namespace {

int Init(const Args& args) {
  if (args.empty() || args.size() > 2)
    return UsageError("usage: init DIR [AMD64|x86|ARM64]");
  machine::MachineOptions options;
  if (args.size() == 2)
    options.architecture = args[1];
  if (options.architecture != "AMD64" && options.architecture != "x86" &&
      options.architecture != "ARM64")
    return UsageError("architecture must be AMD64, x86 or ARM64");
  if (!machine::InitializeMachine(args[0], options)) {
    std::cerr << "glint-machine: cannot create a machine in " << args[0] << "\n";
    return 1;
  }
  std::cout << "machine ready in " << machine::Root().string() << "\n";
  return 0;
}

int ProfileCommand(const Args& args) {
  if (args.empty() || args[0] == "show") {
    std::string text;
    if (!machine::ReadHostFile(machine::Root() / machine::kProfileFileName, text)) {
      std::cerr << "glint-machine: no machine in " << machine::Root().string() << "\n";
      return 1;
    }
    std::cout << text;
    return 0;
  }
  if (args[0] == "get" && args.size() == 3) {
    auto value = machine::Profile().Get(args[1], args[2]);
    if (!value)
      return 1;
    std::cout << *value << "\n";
    return 0;
  }
  if (args[0] == "set" && args.size() == 4)
    return machine::UpdateProfile({{args[1], args[2], args[3]}}) ? 0 : 1;
  if (args[0] == "unset" && args.size() == 3)
    return machine::UpdateProfile({{args[1], args[2], std::nullopt}}) ? 0 : 1;
  return UsageError(
      "usage: profile [show] | get SECTION KEY | set SECTION KEY VALUE | unset SECTION KEY");
}

// "90s", "15m", "3h", "2d" or plain seconds.
bool ParseSpan(const std::string& text, std::int64_t& ns) {
  if (text.empty())
    return false;
  char unit = text.back();
  std::string number =
      std::isdigit(static_cast<unsigned char>(unit)) ? text : text.substr(0, text.size() - 1);
  std::int64_t scale = 1;
  switch (unit) {
    case 'd':
      scale = 86400;
      break;
    case 'h':
      scale = 3600;
      break;
    case 'm':
      scale = 60;
      break;
    case 's':
      break;
    default:
      if (!std::isdigit(static_cast<unsigned char>(unit)))
        return false;
  }
  try {
    std::size_t used = 0;
    double value = std::stod(number, &used);
    if (used != number.size())
      return false;
    ns = static_cast<std::int64_t>(value * static_cast<double>(scale) * 1e9);
    return true;
  } catch (...) {
    return false;
  }
}

// "2026-12-15T09:30:00Z" (UTC).
bool ParseUtc(const std::string& text, std::int64_t& ns) {
  std::tm tm{};
  std::istringstream in(text);
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  if (in.fail())
    return false;
  ns = static_cast<std::int64_t>(::timegm(&tm)) * 1000000000;
  return true;
}

std::string FormatUtc(std::int64_t ns) {
  std::time_t seconds = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  std::ostringstream out;
  out << std::put_time(&tm, "%Y-%m-%dT%H:%M:%SZ");
  return out.str();
}

int ClockCommand(const Args& args) {
  std::int64_t ns = 0;
  if (args.empty() || args[0] == "show") {
    std::cout << FormatUtc(machine::EmulatedNowNs()) << " scale " << machine::ClockScale() << "\n";
    return 0;
  }
  if (args[0] == "set" && args.size() == 2 && ParseUtc(args[1], ns))
    return machine::SetClock(ns) ? 0 : 1;
  if (args[0] == "advance" && args.size() == 2 && ParseSpan(args[1], ns))
    return machine::AdvanceClock(ns) ? 0 : 1;
  if (args[0] == "scale" && args.size() == 2) {
    try {
      return machine::SetClockScale(std::stod(args[1])) ? 0 : 1;
    } catch (...) {
    }
  }
  return UsageError("usage: clock [show] | set YYYY-MM-DDTHH:MM:SSZ | advance SPAN | scale FACTOR");
}

int FaultCommand(const Args& args) {
  if (args.empty() || args[0] == "list") {
    for (const auto& entry : machine::ReadFaultPlan())
      std::cout << machine::FormatFaultEntry(entry) << "\n";
    return 0;
  }
  if (args[0] == "clear")
    return machine::ClearFaults() ? 0 : 1;
  if (args[0] == "add" && args.size() >= 3) {
    std::string line;
    for (std::size_t i = 1; i < args.size(); ++i)
      line += (i > 1 ? " " : "") + args[i];
    auto entry = machine::ParseFaultEntry(line);
    if (!entry)
      return UsageError("cannot read fault '" + line + "'");
    return machine::AddFault(*entry) ? 0 : 1;
  }
  return UsageError(
      "usage: fault [list] | clear | add NAME error=CODE [after=N] [times=N|always] "
      "[process=IMAGE] [match=TEXT]");
}

const bool registered = [] {
  RegisterCommand("init", {"init DIR [AMD64|x86|ARM64]",
                           "create a machine (Windows 10, 64-bit by default) in DIR", Init});
  RegisterCommand("profile", {"profile [show] | get S K | set S K V | unset S K",
                              "show or change machine.ini (version, architecture, time zone...)",
                              ProfileCommand});
  RegisterCommand("clock", {"clock [show] | set UTC | advance SPAN | scale FACTOR",
                            "the emulated clock (SPAN: 90s, 15m, 3h, 2d)", ClockCommand});
  RegisterCommand("fault", {"fault [list] | clear | add NAME error=CODE [after=N] [times=N|always] "
                            "[process=IMAGE] [match=TEXT]",
                            "the fault plan that makes platform calls fail", FaultCommand});
  return true;
}();

}  // namespace
}  // namespace glint::tools
