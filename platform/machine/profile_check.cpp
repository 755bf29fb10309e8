/*
 * Tests the text of machine.ini and words each problem for the user, with its line number. A Check
 * takes a value and returns an empty string when it is acceptable, otherwise a message.
 * StartupProblem reads the file and hands it to CheckProfileText, which collects syntax problems
 * from IniDocument::Parse and then walks the lines again to test values through CheckProfileValue
 * and the KnownKeys table. Keys that the table does not list are accepted.
 */
#include "platform/machine/profile_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>

#include "platform/machine/ini.h"
#include "platform/machine/machine.h"

namespace glint::machine {
namespace {

using Check = std::function<std::string(std::string_view)>;

// Both limits are part of the range, and the returned function keeps its own copies of them.
Check Integer(long long min, long long max) {
  return [min, max](std::string_view value) -> std::string {
    std::string text(value);
    char* end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an error left by an earlier
    // call would reject a good number.
    errno = 0;
    // Empty text leaves `end` null; the next test looks at text.empty() first, so the pointer is
    // not followed. Base 0 reads "0x1F" the way ProfileInt does.
    long long parsed = text.empty() ? 0 : std::strtoll(text.c_str(), &end, 0);
    if (text.empty() || errno != 0 || *end != '\0')
      return "'" + text + "' is not a whole number";
    if (parsed < min || parsed > max)
      return "'" + text + "' is outside " + std::to_string(min) + " to " + std::to_string(max);
    return {};
  };
}

// The comparison is exact, letter case included: "amd64" does not pass for "AMD64".
Check OneOf(std::vector<std::string> choices) {
  return [choices](std::string_view value) -> std::string {
    for (const auto& choice : choices) {
      if (value == choice)
        return {};
    }
    std::string list;
    for (const auto& choice : choices)
      list += (list.empty() ? "" : ", ") + choice;
    return "'" + std::string(value) + "' is not one of " + list;
  };
}

// The clock runs at a positive, finite speed; faster than a million times real time, the
// emulated nanoseconds of a day's run overflow.
std::string ClockScale(std::string_view value) {
  std::string text(value);
  char* end = nullptr;
  double parsed = text.empty() ? 0 : std::strtod(text.c_str(), &end);
  // strtod also reads "inf" and "nan". NaN has to be caught here, because both comparisons below
  // are false for it and would let it through.
  if (text.empty() || *end != '\0' || !std::isfinite(parsed))
    return "'" + text + "' is not a number";
  if (parsed <= 0 || parsed > 1e6)
    return "'" + text + "' is outside (0, 1000000]";
  return {};
}

std::string AddressPort(std::string_view value) {
  // The last colon separates the port, so an address with colons of its own works: "[::1]:80"
  // gives port 80.
  std::size_t colon = value.rfind(':');
  std::string port = colon == std::string_view::npos ? "" : std::string(value.substr(colon + 1));
  if (colon == 0 || colon == std::string_view::npos || !Integer(1, 65535)(port).empty())
    return "'" + std::string(value) + "' is not ADDRESS:PORT with a port from 1 to 65535";
  return {};
}

std::string ComputerName(std::string_view value) {
  // The length is counted in bytes, so a UTF-8 letter beyond ASCII uses up more than one of the
  // 15.
  if (value.empty() || value.size() > 15 ||
      value.find_first_of("\\/:*?\"<>|,~!@#$%^&'.(){}_ ") != std::string_view::npos)
    return "'" + std::string(value) + "' is not a computer name (1 to 15 letters, digits, -)";
  return {};
}

// Maps "section.key" to its Check. Names here must be lower case, because CheckProfileValue lowers
// what it looks up and an entry with a capital would never be found. The full int64 range of the
// clock anchors leaves only the test for a whole number that fits.
const std::map<std::string, Check>& KnownKeys() {
  static const auto* keys = new std::map<std::string, Check>{
      {"windows.major", Integer(0, 255)},
      {"windows.minor", Integer(0, 255)},
      {"windows.build", Integer(0, 65535)},
      {"windows.platform_id", Integer(0, 3)},
      {"windows.product_type", Integer(1, 3)},
      {"windows.suite_mask", Integer(0, 0xFFFF)},
      {"windows.service_pack_major", Integer(0, 255)},
      {"windows.service_pack_minor", Integer(0, 255)},
      {"windows.server_r2", OneOf({"0", "1"})},
      {"windows.architecture", OneOf({"AMD64", "x86", "ARM64"})},
      {"windows.ui_language", Integer(1, 0xFFFF)},
      {"windows.computer_name", ComputerName},
      {"time.bias_minutes", Integer(-1440, 1440)},
      {"clock.scale", ClockScale},
      {"clock.anchor_host_ns", Integer(INT64_MIN, INT64_MAX)},
      {"clock.anchor_emulated_ns", Integer(INT64_MIN, INT64_MAX)},
      {"network.proxy",
       [](std::string_view v) { return v.empty() ? std::string() : AddressPort(v); }},
  };
  return *keys;
}

// Strips the same characters as the INI parser, so the values tested are the ones a reader of the
// profile gets.
std::string Trim(std::string_view text) {
  std::size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos)
    return {};
  std::size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(start, end - start + 1));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool IsMachine(const std::filesystem::path& root) {
  std::error_code ignored;
  // The error code turns a missing or unreachable path into false instead of an exception.
  return std::filesystem::is_regular_file(root / kProfileFileName, ignored);
}

std::string NoMachineMessage(const std::filesystem::path& root) {
  return "no machine at " + root.string() + ": set " + kMachineEnvironmentVariable +
         " or run glint-machine init " + root.string();
}

std::string CheckProfileValue(std::string_view section,
                              std::string_view key,
                              std::string_view value) {
  std::string lowered_section = Lower(section);
  // Keys of this section are not looked up in the table; whatever the key, its value must be
  // ADDRESS:PORT.
  if (lowered_section == "hosts")
    return AddressPort(value);
  // Section "Windows" and key "Major" become "windows.major".
  auto found = KnownKeys().find(lowered_section + "." + Lower(key));
  return found == KnownKeys().end() ? std::string() : found->second(value);
}

std::vector<ProfileProblem> CheckProfileText(std::string_view text) {
  std::vector<IniProblem> syntax;
  // The document is dropped; only the list of skipped lines is wanted, since the document holds no
  // line numbers.
  IniDocument::Parse(text, &syntax);
  std::vector<ProfileProblem> problems;
  for (auto& problem : syntax)
    problems.push_back({problem.line, std::move(problem.message)});
  // Values, with their line numbers: walk the text again, tracking the section.
  std::string section;
  int number = 0;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    // Counted from 1 for every line, blank ones too, as Parse does, so both kinds of problem share
    // one numbering.
    ++number;
    std::string trimmed = Trim(line);
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
      section = Trim(std::string_view(trimmed).substr(1, trimmed.size() - 2));
      continue;
    }
    std::size_t eq = trimmed.find('=');
    // A line without '=' is already in the list from Parse, so it is passed over here.
    if (trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';' || eq == std::string::npos)
      continue;
    std::string key = Trim(std::string_view(trimmed).substr(0, eq));
    std::string value = Trim(std::string_view(trimmed).substr(eq + 1));
    // Each assignment is tested, even one that a later line with the same key overrides in Parse.
    std::string message = CheckProfileValue(section, key, value);
    if (!message.empty())
      problems.push_back({number, "[" + section + "] " + key + ": " + message});
  }
  // Syntax problems were added first and value problems after them; sorting by line merges the
  // two, and StartupProblem relies on the first entry being the earliest line.
  std::sort(problems.begin(), problems.end(),
            [](const ProfileProblem& a, const ProfileProblem& b) { return a.line < b.line; });
  return problems;
}

std::string StartupProblem() {
  std::filesystem::path root = Root();
  // Tested before the read, so that a folder without a profile gets the hint on how to create one
  // and not "cannot read".
  if (!IsMachine(root))
    return NoMachineMessage(root);
  std::string text;
  std::filesystem::path file = root / kProfileFileName;
  if (!ReadHostFile(file, text))
    return "cannot read " + file.string();
  auto problems = CheckProfileText(text);
  if (problems.empty())
    return {};
  // Only the earliest problem is reported, in the form path:12: message.
  return file.string() + ":" + std::to_string(problems.front().line) + ": " +
         problems.front().message;
}

}  // namespace glint::machine
