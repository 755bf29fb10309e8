// The update service's command line, run as the real program on a fresh machine: exit codes, the
// policy file it rewrites and the install log an administrator reads.
#include <gtest/gtest.h>

#include <future>

#include "common/wide_text.h"

#include "platform/machine/fault_plan.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

class UpdateSwitchesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    std::filesystem::create_directories(policy_folder());
  }
  std::filesystem::path policy_folder() {
    return machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
  }
  std::filesystem::path policy() { return policy_folder() / "mms.cfg"; }
  std::filesystem::path log() { return policy_folder() / "GlintInstall32.log"; }

  // Runs the program as an administrator would from a console in the system folder.
  ProgramRun Run(const std::vector<std::string>& args,
                 const std::string& windows_dir = "C:\\Windows\\System32") {
    ProgramOptions options;
    options.machine = machine_root();
    options.windows_directory = windows_dir;
    options.deadline = std::chrono::seconds(60);
    ProgramRun run = RunBuiltProgram(BuiltProgram("GlintPlayerUpdateService"), args, options);
    EXPECT_FALSE(run.timed_out) << run.output;
    return run;
  }
  std::u16string ReadLog() {
    std::u16string text = DecodeUtf16Le(ReadHostFile(log()));
    return text;
  }
};

TEST_F(UpdateSwitchesTest, IsSauEnabledAnswersWithTheExitCode) {
  EXPECT_EQ(Run({"-isSAUEnabled"}).exit_code, 0);  // no policy file
  struct Case {
    const char* value;
    int exit_code;
  } cases[] = {{"YES", 1001}, {"y", 1001}, {"2", 1001}, {"10abc", 1001},
               {"0", 0},      {"no", 0},   {"false", 0}};
  for (const auto& c : cases) {
    WriteHostFile(policy(), std::string("SilentAutoUpdateEnable=") + c.value + "\r\n");
    EXPECT_EQ(Run({"-isSAUEnabled"}).exit_code, c.exit_code) << c.value;
  }
  // Info lines need verbose logging, which a switch never turns on.
  EXPECT_FALSE(std::filesystem::exists(log()));
}

TEST_F(UpdateSwitchesTest, OnlyTheExactFirstArgumentIsASwitch) {
  for (const char* argument : {"-INSTALL", "/install", "install", "-setsilentautoupdate", ""}) {
    ProgramRun run = Run({argument});
    EXPECT_EQ(run.exit_code, 0) << argument;
    EXPECT_EQ(run.output, "") << argument;
  }
  EXPECT_FALSE(std::filesystem::exists(policy()));
  // The second argument is ignored.
  EXPECT_EQ(Run({"-setDisableAutoUpdate", "-setSilentAutoUpdate"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), "SilentAutoUpdateEnable=0\r\nAutoUpdateDisable=1\r\n");
}

TEST_F(UpdateSwitchesTest, ModeSwitchesWriteBothKeysKeepingTheirPlaces) {
  EXPECT_EQ(Run({"-setSilentAutoUpdate"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), "SilentAutoUpdateEnable=1\r\nAutoUpdateDisable=0\r\n");

  WriteHostFile(policy(), "AutoUpdateDisable=1\n");
  EXPECT_EQ(Run({"-setNotifyAutoUpdate"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), "AutoUpdateDisable=0\nSilentAutoUpdateEnable=0\r\n");

  EXPECT_EQ(Run({"-disableAnalytics"}).exit_code, 0);
  EXPECT_EQ(Run({"-setDisableAutoUpdate"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()),
            "AutoUpdateDisable=1\nSilentAutoUpdateEnable=0\r\nDisableAnalytics=1\r\n");
  EXPECT_EQ(Run({"-enableAnalytics"}).exit_code, 0);
  EXPECT_NE(ReadHostFile(policy()).find("DisableAnalytics=0\r\n"), std::string::npos);
}

// The administrator's file goes through every switch with only the lines of the keys set
// changed: comments, blank lines, unknown keys, duplicates, non-ASCII values, both line ends and
// the missing final line end all stay byte for byte.
TEST_F(UpdateSwitchesTest, TheAdministratorsFileSurvivesEverySwitch) {
  const std::string head =
      "# Managed by IT: do not edit\r\n"
      "\r\n"
      "Empty=\r\n"
      "PlayerSetting=caf\xC3\xA9\n"
      "SilentAutoUpdateEnable=1\r\n"
      "UnknownKey = keep  me \n"
      "SilentAutoUpdateEnable=0\r\n";
  const std::string tail = "AutoUpdateDisable=1\nDisableAnalytics=0";
  WriteHostFile(policy(), head + tail);
  struct Step {
    const char* argument;
    std::string expected;
  } steps[] = {
      {"-setSilentAutoUpdate",
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=1\r\n"
       "AutoUpdateDisable=0\nDisableAnalytics=0"},
      {"-disableAnalytics",
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=1\r\n"
       "AutoUpdateDisable=0\nDisableAnalytics=1"},
      {"-setDisableAutoUpdate",
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=0\r\n"
       "AutoUpdateDisable=1\nDisableAnalytics=1"},
      {"-isSAUEnabled",  // a question changes nothing
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=0\r\n"
       "AutoUpdateDisable=1\nDisableAnalytics=1"},
      {"-enableAnalytics",
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=0\r\n"
       "AutoUpdateDisable=1\nDisableAnalytics=0"},
      {"-setNotifyAutoUpdate",
       "# Managed by IT: do not edit\r\n\r\nEmpty=\r\nPlayerSetting=caf\xC3\xA9\n"
       "SilentAutoUpdateEnable=1\r\nUnknownKey = keep  me \nSilentAutoUpdateEnable=0\r\n"
       "AutoUpdateDisable=0\nDisableAnalytics=0"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(Run({step.argument}).exit_code, 0) << step.argument;
    EXPECT_EQ(ReadHostFile(policy()), step.expected) << step.argument;
  }
  EXPECT_FALSE(std::filesystem::exists(log()));  // nothing went wrong
}

// A save that does not happen says why in the install log; a file of a few bytes without "="
// is no reason to refuse.
TEST_F(UpdateSwitchesTest, ARefusedSaveIsLoggedWithItsReason) {
  const std::string utf16(
      "\xFF\xFE"
      "K\0=\0"
      "1\0",
      8);
  WriteHostFile(policy(), utf16);
  EXPECT_EQ(Run({"-setSilentAutoUpdate"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), utf16);
  std::string text = WideToUtf8(ReadLog());
  EXPECT_NE(text.find("[error] 1305 13\r\n"), std::string::npos) << text;

  std::filesystem::remove(log());
  WriteHostFile(policy(), "\r\n");
  EXPECT_EQ(Run({"-disableAnalytics"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), "\r\nDisableAnalytics=1\r\n");
  EXPECT_FALSE(std::filesystem::exists(log()));

  // The machine-wide lock cannot be had: nothing is written, and the log says why.
  ASSERT_TRUE(machine::AddFault({"CreateMutexW", 1450, 0, 1, "GlintPlayerUpdateService", ""}));
  EXPECT_EQ(Run({"-enableAnalytics"}).exit_code, 0);
  EXPECT_EQ(ReadHostFile(policy()), "\r\nDisableAnalytics=1\r\n");
  text = WideToUtf8(ReadLog());
  EXPECT_NE(text.find("[error] 1305 1450\r\n"), std::string::npos) << text;
}

// Two administrators' switches at the same moment: both changes land, every round.
TEST_F(UpdateSwitchesTest, TwoSwitchesAtOnceKeepBothChanges) {
  for (int round = 0; round < 5; ++round) {
    WriteHostFile(policy(), "# round " + std::to_string(round) + "\r\n");
    auto first = std::async(std::launch::async, [&] { return Run({"-disableAnalytics"}); });
    auto second = std::async(std::launch::async, [&] { return Run({"-setNotifyAutoUpdate"}); });
    EXPECT_EQ(first.get().exit_code, 0);
    EXPECT_EQ(second.get().exit_code, 0);
    std::string text = ReadHostFile(policy());
    for (const char* line :
         {"DisableAnalytics=1\r\n", "SilentAutoUpdateEnable=0\r\n", "AutoUpdateDisable=0\r\n"})
      EXPECT_NE(text.find(line), std::string::npos) << "round " << round << ": " << text;
    EXPECT_EQ(text.rfind("# round ", 0), 0u) << text;
  }
}

TEST_F(UpdateSwitchesTest, NothingIsWrittenWhenThePolicyFolderIsMissing) {
  std::filesystem::remove_all(policy_folder());
  EXPECT_EQ(Run({"-setSilentAutoUpdate"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(policy_folder()));
}

TEST_F(UpdateSwitchesTest, ThePolicyFileIsInSystem32OnA32BitMachine) {
  SetProfile("windows", "architecture", "x86");
  std::filesystem::path folder = machine_root() / "drive_c/Windows/System32/Quillmk/Glint";
  std::filesystem::create_directories(folder);
  EXPECT_EQ(Run({"-setSilentAutoUpdate"}).exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(folder / "mms.cfg"));
  EXPECT_FALSE(std::filesystem::exists(policy()));
}

// Without memory for its service identity the program gives up at once with -1 and one error
// line in the log below its current directory.
TEST_F(UpdateSwitchesTest, OutOfMemoryForTheServiceHostExitsWithMinusOne) {
  ASSERT_TRUE(machine::AddFault({"alloc:ServiceHost", 14, 0, 1, "GlintPlayerUpdateService", ""}));
  ProgramRun run = Run({"-setSilentAutoUpdate"});
  EXPECT_EQ(run.exit_code, -1);
  EXPECT_FALSE(std::filesystem::exists(policy()));
  std::u16string text = ReadLog();
  EXPECT_NE(text.find(u" [error] 1239 "), std::u16string::npos)
      << std::string(text.begin(), text.end());
}

// The log lives relative to the current directory: a console elsewhere writes nothing when that
// folder has no Quillmk\Glint below it.
TEST_F(UpdateSwitchesTest, TheLogFollowsTheCurrentDirectory) {
  ASSERT_TRUE(machine::AddFault({"alloc:ServiceHost", 14, 0, 1, "GlintPlayerUpdateService", ""}));
  EXPECT_EQ(Run({"-install"}, "C:\\Windows\\Temp").exit_code, -1);
  EXPECT_FALSE(std::filesystem::exists(log()));
}

}  // namespace
}  // namespace glint::testing
