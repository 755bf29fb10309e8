// CreateProcessW and friends: real host processes started from Windows paths.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/kernel32/process.h"
#include "platform/kernel32/process_state.h"
#include "platform/kernel32/sync.h"
#include "platform/machine/fault_plan.h"
#include "platform/text.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

class ProcessTest : public MachineTest {
 protected:
  // A shell script on drive C that records what it was given, then exits with `code`.
  void WriteScript(const std::u16string& windows_path, int code) {
    // The script learns about the machine from its environment: GLINT_MACHINE is the host folder
    // of the machine, GLINT_CWD the current directory in Windows form, and GLINT_ENV_MARKER the
    // Windows variable MARKER. `pwd` adds the host's view of the same directory. The first write
    // truncates the report, so it describes the latest run only.
    WriteHostFile(HostPath(windows_path),
                  "#!/bin/sh\n"
                  "out=\"$GLINT_MACHINE/drive_c/report.txt\"\n"
                  "printf '%s\\n' \"$#\" > \"$out\"\n"
                  "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out\"; done\n"
                  "printf 'cwd=%s\\n' \"$GLINT_CWD\" >> \"$out\"\n"
                  "printf 'pwd=%s\\n' \"$(pwd)\" >> \"$out\"\n"
                  "printf 'marker=%s\\n' \"$GLINT_ENV_MARKER\" >> \"$out\"\n"
                  "exit " +
                      std::to_string(code) + "\n");
  }

  // Starts a command line and waits for the process; returns its exit code.
  DWORD RunToEnd(std::u16string command_line, LPCWSTR directory = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    SetLastError(kSentinel);
    // Without an application name the program is taken from the command line. CreateProcessW wants
    // that line as a writable buffer, which is why the parameter is a copy passed through data().
    EXPECT_TRUE(CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE,
                               DETACHED_PROCESS | CREATE_NO_WINDOW, nullptr, directory, &startup,
                               &info))
        << GetLastError();
    // The limit turns a hung child into a test failure instead of an endless wait.
    EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
    // A value that none of the scripts returns, so an exit code left unwritten would show.
    DWORD code = 12345;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_TRUE(CloseHandle(info.hProcess));
    EXPECT_TRUE(CloseHandle(info.hThread));
    return code;
  }

  std::string Report() { return ReadHostFile(machine_root() / "drive_c" / "report.txt"); }
};

TEST_F(ProcessTest, FailuresSetTheWindowsErrors) {
  WriteHostFile(HostPath(u"C:\\Tools\\notes.txt"), "plain text, not a program\n");
  std::filesystem::create_directories(HostPath(u"C:\\Tools\\folder"));
  // Each case differs in one thing: a missing file in an existing folder, a missing folder, a file
  // that is not a program, and a folder in place of a file.
  struct Case {
    std::u16string command_line;
    DWORD error;
  } cases[] = {
      {u"C:\\Tools\\absent.exe", ERROR_FILE_NOT_FOUND},
      {u"C:\\NoSuchFolder\\prog.exe -x", ERROR_PATH_NOT_FOUND},
      {u"C:\\Tools\\notes.txt", ERROR_BAD_EXE_FORMAT},
      {u"C:\\Tools\\folder", ERROR_ACCESS_DENIED},
  };
  for (auto& c : cases) {
    PROCESS_INFORMATION info{};
    SetLastError(kSentinel);
    EXPECT_FALSE(CreateProcessW(nullptr, c.command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                nullptr, nullptr, &info));
    EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.command_line);
  }
  PROCESS_INFORMATION info{};
  SetLastError(kSentinel);
  // With neither an application name nor a command line there is nothing to start.
  EXPECT_FALSE(CreateProcessW(nullptr, nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ProcessTest, CurrentDirectoryMustExist) {
  // The program exists, so the missing directory is the only possible cause; it has its own error,
  // ERROR_DIRECTORY, not the ERROR_PATH_NOT_FOUND of a missing program folder.
  WriteScript(u"C:\\Tools\\report.exe", 0);
  std::u16string line = u"C:\\Tools\\report.exe";
  PROCESS_INFORMATION info{};
  SetLastError(kSentinel);
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                              u"C:\\Missing", nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
}

TEST_F(ProcessTest, RunsTheProgramWithArgumentsDirectoryAndEnvironment) {
  WriteScript(u"C:\\Program Files\\Tool\\report.exe", 7);
  platform::SetEnvironmentValue(u"MARKER", u"from parent");
  // The quotes keep the space in the program's path. The script counts 3 arguments because the
  // program name is not one of them.
  DWORD code = RunToEnd(u"\"C:\\Program Files\\Tool\\report.exe\" -install -iv 11", u"C:\\Windows");
  EXPECT_EQ(code, 7u);
  std::string expected = "3\n[-install]\n[-iv]\n[11]\ncwd=C:\\Windows\npwd=" +
                         (machine_root() / "drive_c" / "Windows").string() +
                         "\nmarker=from parent\n";
  EXPECT_EQ(Report(), expected);
}

TEST_F(ProcessTest, ExitCodeMinusOneComesBackWhole) {
  // A host exit status keeps only eight bits, so a program returning -1 ends with 255. That status
  // is widened back to 0xFFFFFFFF.
  WriteScript(u"C:\\Tools\\report.exe", 255);
  EXPECT_EQ(RunToEnd(u"C:\\Tools\\report.exe"),
            0xFFFFFFFFu);  // -1, as a Windows program returns it
}

TEST_F(ProcessTest, StillActiveUntilTheProcessEnds) {
  // The script polls for the file `go`, so the test decides when the process ends and the first
  // exit-code query cannot come too late.
  WriteHostFile(HostPath(u"C:\\Tools\\wait.exe"),
                "#!/bin/sh\nwhile [ ! -e \"$GLINT_MACHINE/go\" ]; do sleep 0.05; done\nexit 3\n");
  std::u16string line = u"C:\\Tools\\wait.exe";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  // For a running process the query succeeds and gives STILL_ACTIVE as the code, so the return
  // value alone does not tell that it has ended.
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_EQ(GetProcessId(info.hProcess), info.dwProcessId);
  WriteHostFile(machine_root() / "go", "");
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 3u);
  EXPECT_TRUE(CloseHandle(info.hProcess));
  EXPECT_TRUE(CloseHandle(info.hThread));
  SetLastError(kSentinel);
  EXPECT_FALSE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTest, TerminateProcessSetsTheExitCode) {
  // `exec` replaces the shell with sleep, so terminating the process ends the sleep too and leaves
  // no child behind.
  WriteHostFile(HostPath(u"C:\\Tools\\forever.exe"), "#!/bin/sh\nexec sleep 600\n");
  std::u16string line = u"C:\\Tools\\forever.exe";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  EXPECT_TRUE(TerminateProcess(info.hProcess, 42));
  // The wait comes before the query, since the code is final only once the process has ended.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
  EXPECT_EQ(code, 42u);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
}

TEST_F(ProcessTest, FaultPlanFailsTheCall) {
  WriteScript(u"C:\\Tools\\report.exe", 0);
  // 5 is ERROR_ACCESS_DENIED, here given as the last error while the call returns FALSE.
  ASSERT_TRUE(machine::AddFault({"CreateProcessW", 5, 0, 1, "", "report.exe"}));
  std::u16string line = u"C:\\Tools\\report.exe";
  PROCESS_INFORMATION info{};
  SetLastError(kSentinel);
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(RunToEnd(line), 0u);  // the fault was used up
}

// Backslashes are literal unless a quote follows them. Before a quote, each pair gives one
// backslash and an odd one left over makes the quote literal: a\\\"b becomes a\"b, while in a\\"b
// c" the pair gives one backslash and the quote opens a quoted part, so the result is a\b c.
// Inside quotes a doubled quote stands for one, and "" alone is an empty argument, not a missing
// one.
TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
  struct Case {
    std::u16string line;
    std::vector<std::u16string> args;
  } cases[] = {
      {u"prog", {u"prog"}},
      {u"\"C:\\Program Files\\a.exe\" x", {u"C:\\Program Files\\a.exe", u"x"}},
      {u"C:\\dir\\a.exe\\ \"b c\"  d", {u"C:\\dir\\a.exe\\", u"b c", u"d"}},
      {u"p a\\\\\\\"b", {u"p", u"a\\\"b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\b", {u"p", u"a\\b"}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p\t-x   ", {u"p", u"-x"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::SplitCommandLine(c.line), c.args) << platform::ToUtf8(c.line);
}

}  // namespace
}  // namespace glint::testing
