// glint-machine and the programs on checked machines: a folder without a machine is refused, a
// damaged profile or hive is named with its file and line, check lists every problem, the fault
// plan keeps what it did not write, and file times can be set.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// Runs glint-machine, the update service and the player against machine folders that are absent,
// damaged or healthy, and checks exit codes, messages and the files left behind. Tests damage a
// machine by writing its profile, hive or fault plan directly, then let a program find the damage.
// Tool and Service start child processes, while the fault plan and file time tests also call the
// platform inside this process, so both sides must agree on what the files say. Exit code 2 marks
// a refused start, and 1 a command that ran and failed or found problems.
class MachineToolTest : public MachineTest {
 protected:
  // The base class goes first because the scratch path is built from machine_root(). The suffix
  // makes scratch a sibling of the machine folder, so the folders tests create there are not part
  // of the fixture's machine.
  void SetUp() override {
    MachineTest::SetUp();
    scratch_ = machine_root().string() + "-scratch";
    std::filesystem::create_directories(scratch_);
  }
  void TearDown() override {
    // The error_code overload keeps a failed cleanup from throwing, so the base class's TearDown
    // still runs.
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    MachineTest::TearDown();
  }
  // An empty path means the fixture's machine; tests pass another folder to aim the tool
  // elsewhere. Standard error is not split off here, so tests look for error messages in output.
  ProgramRun Tool(const std::vector<std::string>& args, const std::filesystem::path& machine = {}) {
    ProgramOptions options;
    options.machine = machine.empty() ? machine_root() : machine;
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  }
  ProgramRun Service(const std::filesystem::path& machine) {
    ProgramOptions options;
    options.machine = machine;
    return RunBuiltProgram(BuiltProgram("GlintPlayerUpdateService"), {}, options);
  }
  std::filesystem::path scratch_;
};

TEST_F(MachineToolTest, FolderWithoutAMachineIsRefusedAndLeftAlone) {
  std::filesystem::path empty = scratch_ / "empty";
  std::filesystem::create_directories(empty);
  std::string expected = "no machine at " + empty.string() +
                         ": set GLINT_MACHINE or run glint-machine init " + empty.string();
  // Both reading and writing commands are tried, since fault add would otherwise be a likely one
  // to create files in the folder.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"clock", "show"},
                                             {"reg", "query", "HKLM\\SOFTWARE"},
                                             {"service", "list"},
                                             {"fault", "add", "CreateFileW", "error=5"},
                                             {"check"},
                                             {"status"}}) {
    auto run = Tool(args, empty);
    EXPECT_EQ(run.exit_code, 2) << args[0];
    EXPECT_NE(run.output.find(expected), std::string::npos) << run.output;
  }
  auto program = Service(empty);
  EXPECT_EQ(program.exit_code, 2);
  EXPECT_NE(program.output.find(expected), std::string::npos) << program.output;
  ProgramOptions player_options;
  player_options.machine = empty;
  // The port only completes the command line; the player must stop at the missing machine with the
  // same message.
  auto player = RunBuiltProgram(BuiltProgram("glint-player"), {"--port", "1"}, player_options);
  EXPECT_EQ(player.exit_code, 2);
  EXPECT_NE(player.output.find(expected), std::string::npos) << player.output;
  EXPECT_TRUE(std::filesystem::is_empty(empty));  // nothing was built there
  // The list of fault names needs no machine.
  EXPECT_EQ(Tool({"fault", "names"}, empty).exit_code, 0);
}

TEST_F(MachineToolTest, InitRefusesForeignFoldersAndArchitectureChanges) {
  std::filesystem::path foreign = scratch_ / "foreign";
  WriteHostFile(foreign / "notes.txt", "mine");
  // The folder to initialise is the argument; the machine passed in the options is still the
  // fixture's own.
  auto run = Tool({"init", foreign.string()});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("is not empty and holds no machine"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(foreign / "machine.ini"));

  std::filesystem::path fresh = scratch_ / "fresh";
  ASSERT_EQ(Tool({"init", fresh.string(), "x86"}).exit_code, 0);
  run = Tool({"init", fresh.string(), "AMD64"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("is x86, not AMD64"), std::string::npos) << run.output;
  // Without an architecture, init completes the machine as it is.
  EXPECT_EQ(Tool({"init", fresh.string()}).exit_code, 0);
  // Read back from the folder itself: neither the refused AMD64 init nor the one without an
  // architecture may have changed x86.
  EXPECT_EQ(Tool({"profile", "get", "windows", "architecture"}, fresh).output, "x86\n");
}

TEST_F(MachineToolTest, DamagedProfileIsNamedByLineAndStopsPrograms) {
  std::string profile = ReadHostFile(machine_root() / "machine.ini");
  WriteHostFile(machine_root() / "machine.ini",
                "[windows]\nmajor = 10\nthis line is garbage\n[clock]\nscale = fast\n" + profile);
  std::string file = (machine_root() / "machine.ini").string();
  auto program = Service(machine_root());
  EXPECT_EQ(program.exit_code, 2);
  EXPECT_NE(program.output.find(file + ":3: neither [section] nor key = value"), std::string::npos)
      << program.output;
  auto check = Tool({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.output.find(file + ":3: "), std::string::npos) << check.output;
  EXPECT_NE(check.output.find(file + ":5: [clock] scale: 'fast' is not a number"),
            std::string::npos)
      << check.output;
}

TEST_F(MachineToolTest, TruncatedHiveIsNamedByFileAndLine) {
  ASSERT_EQ(
      Tool({"reg", "add", "HKLM\\SOFTWARE\\Glint", "Name", "REG_SZ", "a long value"}).exit_code, 0);
  std::filesystem::path hive = machine_root() / "registry" / "HKLM.reg";
  // Read after the add has succeeded, so the file ends with the value just written and is long
  // enough to lose 16 bytes.
  std::string bytes = ReadHostFile(hive);
  // Cut inside the last value line (the file ends with the value line and a blank line).
  WriteHostFile(hive, bytes.substr(0, bytes.size() - 16));
  auto query = Tool({"reg", "query", "HKLM\\SOFTWARE\\Glint"});
  EXPECT_EQ(query.exit_code, 1);
  // Only the file name and the colon before the line number are matched, so the test does not
  // depend on how many lines the hive has.
  EXPECT_NE(query.output.find(hive.string() + ":"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("cut short"), std::string::npos) << query.output;
  EXPECT_NE(query.output.find("error 1015 ERROR_REGISTRY_CORRUPT (the registry is damaged)"),
            std::string::npos)
      << query.output;
  auto check = Tool({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_NE(check.output.find(hive.string() + ":"), std::string::npos) << check.output;
}

TEST_F(MachineToolTest, CheckPassesAFreshMachineAndListsEveryProblem) {
  auto clean = Tool({"check"});
  EXPECT_EQ(clean.exit_code, 0) << clean.output;
  EXPECT_NE(clean.output.find("no problems found"), std::string::npos);
  WriteHostFile(machine_root() / "faults.txt",
                "# armed by hand\nCreateFileW error=5\nNoSuchCall error=5\nCreateFileW oops\n");
  auto run = Tool({"check"});
  EXPECT_EQ(run.exit_code, 1);
  std::string plan = (machine_root() / "faults.txt").string();
  EXPECT_NE(run.output.find(plan + ":3: no call or allocation site is named NoSuchCall"),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find(plan + ":4: cannot read 'CreateFileW oops'"), std::string::npos);
  EXPECT_NE(run.output.find("2 problem(s) found"), std::string::npos);
}

// An entry that fires counts down in place; comments and lines the plan cannot read stay.
TEST_F(MachineToolTest, FaultPlanKeepsLinesItDidNotWrite) {
  WriteHostFile(machine_root() / "faults.txt",
                "# keep me\nCreateFileW error=5 times=2 match=probe.txt\n"
                "SomethingNewer error=1 mode=future\n");
  machine::UseMachine(machine_root());  // drop what this process remembers of the plan
  auto fail_once = [] {
    // A known value is set first, so the access denied read afterwards must come from the failing
    // call and not from an earlier one.
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFileW(u"C:\\probe.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  };
  fail_once();
  // times goes from 2 to 1 and the rest of the file stays byte for byte the same, including the
  // unknown SomethingNewer entry.
  EXPECT_EQ(ReadHostFile(machine_root() / "faults.txt"),
            "# keep me\nCreateFileW error=5 times=1 match=probe.txt\n"
            "SomethingNewer error=1 mode=future\n");
  fail_once();
  // The second failure uses up the count, and the entry's line is removed rather than left at
  // times=0.
  EXPECT_EQ(ReadHostFile(machine_root() / "faults.txt"),
            "# keep me\nSomethingNewer error=1 mode=future\n");
  // The tool adds after what is there, and lists the names it accepts.
  EXPECT_EQ(Tool({"fault", "add", "alloc:ServiceHost", "error=8"}).exit_code, 0);
  // The entry was added without a count and is written with times=1, so it fires once.
  EXPECT_EQ(ReadHostFile(machine_root() / "faults.txt"),
            "# keep me\nSomethingNewer error=1 mode=future\nalloc:ServiceHost error=8 times=1\n");
  auto names = Tool({"fault", "names"});
  // The newlines on both sides demand a whole line, so a longer name containing CreateFileW does
  // not satisfy the check.
  EXPECT_NE(names.output.find("\nCreateFileW\n"), std::string::npos);
  EXPECT_NE(names.output.find("\nalloc:ServiceHost\n"), std::string::npos);
}

TEST_F(MachineToolTest, FileTimesAreSetThroughThePlatform) {
  WriteHostFile(HostPath(u"C:\\ProgramData\\old.txt"), "x");
  // Three different times are given, so two that were swapped would show in the output.
  auto run = Tool({"file", "time", "C:\\ProgramData\\old.txt", "--created", "2020-01-02T03:04:05Z",
                   "--written", "2021-06-07T08:09:10Z", "--accessed", "2022-11-12T13:14:15Z"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output,
            "created  2020-01-02T03:04:05Z\nwritten  2021-06-07T08:09:10Z\n"
            "accessed 2022-11-12T13:14:15Z\n");
  // A program sees the same times.
  HANDLE file = CreateFileW(u"C:\\ProgramData\\old.txt", GENERIC_READ, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  FILETIME created{}, accessed{}, written{};
  // GetFileTime fills creation, last access and last write in that order, which differs from the
  // order the tool prints.
  ASSERT_TRUE(GetFileTime(file, &created, &accessed, &written));
  CloseHandle(file);
  // Joins the two 32-bit halves into one count. The high half is widened before the shift, because
  // shifting a 32-bit value by 32 is undefined.
  auto ticks = [](const FILETIME& t) {
    return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // 2021-06-07T08:09:10Z in 100 ns units since 1601.
  EXPECT_EQ(ticks(written), (1623053350ULL * 10000000ULL) + 116444736000000000ULL);
  // 1577934245 is 2020-01-02T03:04:05Z in Unix seconds; times 10000000 gives 100 ns units, and the
  // added constant is the span from 1601 to 1970 in those units.
  EXPECT_EQ(ticks(created), (1577934245ULL * 10000000ULL) + 116444736000000000ULL);
  auto missing =
      Tool({"file", "time", "C:\\ProgramData\\none.txt", "--written", "2021-06-07T08:09:10Z"});
  // The arguments are well formed, so a missing file is a failure with exit 1 and not a usage
  // error with 2.
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.output.find("error 2 ERROR_FILE_NOT_FOUND"), std::string::npos)
      << missing.output;
}

}  // namespace
}  // namespace glint::testing
