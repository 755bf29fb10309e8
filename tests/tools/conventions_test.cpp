// What every tool answers the way administrators expect: help on standard output with exit 0,
// the project version, a usage error on standard error with exit 2 that changes nothing, and
// Windows errors named in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tools/cli/win_errors.h"

namespace glint::testing {
namespace {

// Runs the built command-line programs as child processes and checks how they answer help,
// version, bad options and bad values, then checks the table that turns Windows error codes into
// words. The tool tests go through Run, which points a program at the fixture's machine and keeps
// its two output streams apart, so a message on the wrong stream fails. The bad-value test also
// compares the machine's files before and after its runs. The error table is called directly in
// this process and needs no machine.
class ToolConventionsTest : public MachineTest {
 protected:
  ProgramRun Run(const std::string& tool, const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    options.separate_errors = true;
    return RunBuiltProgram(BuiltProgram(tool), args, options);
  }
};

const std::vector<std::string> kTools = {"glint-machine", "glint-testhost", "glint-sign",
                                         "glint-logview", "glint-amfdump",  "glint-player",
                                         "glint-publish"};

TEST_F(ToolConventionsTest, HelpVersionAndUnknownOptions) {
  for (const auto& tool : kTools) {
    SCOPED_TRACE(tool);
    for (const char* flag : {"--help", "-h"}) {
      auto run = Run(tool, {flag});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_NE(run.output.find("Usage: " + tool), std::string::npos) << run.output;
      EXPECT_EQ(run.errors, "");
    }
    auto version = Run(tool, {"--version"});
    EXPECT_EQ(version.exit_code, 0);
    // An exact match, so a banner, a second line or a missing final newline fails, unlike the help
    // text, which only has to contain its usage line.
    EXPECT_EQ(version.output, tool + " " + GLINT_PROJECT_VERSION + "\n");
    auto unknown = Run(tool, {"--no-such-option"});
    EXPECT_EQ(unknown.exit_code, 2);
    // Nothing may reach standard output on a usage error, so a script that captures it never takes
    // the message for a result.
    EXPECT_EQ(unknown.output, "");
    EXPECT_NE(unknown.errors.find(tool + ": "), std::string::npos) << unknown.errors;
    EXPECT_NE(unknown.errors.find("--no-such-option"), std::string::npos) << unknown.errors;
  }
}

// Numbers out of range or not numbers at all are usage errors, and the machine is untouched.
TEST_F(ToolConventionsTest, BadNumbersAreUsageErrorsThatChangeNothing) {
  struct Case {
    std::string tool;
    std::vector<std::string> args;
    std::string named;  // what the message must name
  };
  // Some values would pass a plain number parse and must be refused by range or meaning: nan and
  // 1e300 are valid floating-point text, port 80000 is above 65535, and 30 February has the right
  // shape but is no date. CreatFileW is misspelled on purpose. For HKXX the message must name
  // HKLM, a root that exists, rather than the text that was typed.
  const std::vector<Case> cases = {
      {"glint-machine", {"clock", "scale", "0"}, "'0'"},
      {"glint-machine", {"clock", "scale", "-5"}, "'-5'"},
      {"glint-machine", {"clock", "scale", "nan"}, "'nan'"},
      {"glint-machine", {"clock", "scale", "1e300"}, "'1e300'"},
      {"glint-machine", {"clock", "advance", "abc"}, "'abc'"},
      {"glint-machine", {"clock", "set", "2026-02-30T00:00:00Z"}, "2026-02-30"},
      {"glint-machine", {"host", "add", "a.example", "127.0.0.1:80000"}, "80000"},
      {"glint-machine", {"fault", "add", "CreateFileW", "error=5", "times=abc"}, "times=abc"},
      {"glint-machine", {"fault", "add", "CreateFileW", "error=5", "after=-1"}, "after=-1"},
      {"glint-machine", {"fault", "add", "CreatFileW", "error=5"}, "CreatFileW"},
      {"glint-machine", {"profile", "set", "time", "bias_minutes", "lots"}, "'lots'"},
      {"glint-machine", {"profile", "set", "windows", "architecture", "MIPS"}, "'MIPS'"},
      {"glint-machine", {"reg", "query", "HKXX\\SOFTWARE"}, "HKLM"},
      {"glint-machine", {"frobnicate"}, "'frobnicate'"},
      {"glint-testhost", {"--root", ".", "--tls-dir", "t", "--port", "80000"}, "80000"},
      {"glint-testhost", {"--root", ".", "--tls-dir", "t", "--port", "http"}, "http"},
      {"glint-sign", {"issue", "--days", "abc"}, "abc"},
      {"glint-publish", {"check", ".", "--ca", "/dev/null", "--windows", "8"}, "8"},
      {"glint-publish", {"check", ".", "--ca", "/dev/null", "--at", "yesterday"}, "yesterday"},
  };
  std::string profile_before = ReadHostFile(machine_root() / "machine.ini");
  for (const auto& c : cases) {
    auto run = Run(c.tool, c.args);
    SCOPED_TRACE(c.tool + " " + c.args[0] + " ... " + c.args.back());
    EXPECT_EQ(run.exit_code, 2) << run.output << run.errors;
    EXPECT_NE(run.errors.find(c.named), std::string::npos) << run.errors;
  }
  // Compared once after the whole table, so a failure here says that some case wrote to the
  // machine but not which one. The fault cases would show up as a new faults.txt.
  EXPECT_EQ(ReadHostFile(machine_root() / "machine.ini"), profile_before);
  EXPECT_FALSE(std::filesystem::exists(machine_root() / "faults.txt"));
}

TEST(WindowsErrorTable, NamesAndMeanings) {
  struct Case {
    // Wide enough for both spellings of an HRESULT: 0x80092004 is 2148081668 unsigned and
    // -2146885628 as a signed 32-bit number, and both must give the same text.
    long long code;
    std::string text;
  };
  // The last HRESULTs show the fallbacks. 0x80070005 carries Win32 error 5 in its low 16 bits, so
  // it takes that error's name but keeps its own hexadecimal number. Codes with no entry give the
  // number alone, decimal for 4242 and hexadecimal for 0x8BADF00D.
  const std::vector<Case> cases = {
      {1015, "error 1015 ERROR_REGISTRY_CORRUPT (the registry is damaged)"},
      {1060, "error 1060 ERROR_SERVICE_DOES_NOT_EXIST (no such service is installed)"},
      {1067, "error 1067 ERROR_PROCESS_ABORTED (the process ended unexpectedly)"},
      {112, "error 112 ERROR_DISK_FULL (the disk is full)"},
      {12029, "error 12029 ERROR_WINHTTP_CANNOT_CONNECT (the connection to the host failed)"},
      // An HRESULT, as an unsigned number and as a signed log field shows it.
      {0x80092004, "error 0x80092004 CRYPT_E_NOT_FOUND (the object was not found)"},
      {-2146885628, "error 0x80092004 CRYPT_E_NOT_FOUND (the object was not found)"},
      // A Win32 error wrapped in an HRESULT is found through the error.
      {0x80070005, "error 0x80070005 ERROR_ACCESS_DENIED (access is denied)"},
      {4242, "error 4242"},
      {0x8BADF00D, "error 0x8BADF00D"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tools::cli::DescribeError(c.code), c.text);
}

}  // namespace
}  // namespace glint::testing
