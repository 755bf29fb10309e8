// glint-machine status on a machine with planted state: what each line shows, the update mode
// as the update service decides it, and that looking changes nothing on the machine.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// Runs the built glint-machine program on the fixture's machine folder and compares its printed
// rows with state planted beforehand. That state comes by three routes: service calls made in the
// test process, the tool's own clock, reg and logon commands, and files written straight to the
// host folder. RowValue cuts one row's value out of the output, so the expectations don't depend
// on the padding after a label. Snapshot, taken on both sides of a status run, turns a stray write
// into a map difference.
class StatusTest : public MachineTest {
 protected:
  ProgramRun Tool(const std::vector<std::string>& args) {
    ProgramOptions options;
    options.machine = machine_root();
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  }
  void WriteWindowsFile(const std::u16string& path, const std::string& bytes) {
    WriteHostFile(HostPath(path), bytes);
  }
  // A 32-bit process that opens System32 lands in SysWOW64, so the policy is planted in the folder
  // such a process reads.
  void WritePolicy(const std::string& text) {
    WriteWindowsFile(u"C:\\Windows\\SysWOW64\\Quillmk\\Glint\\mms.cfg", text);
  }
  // Every file of the machine folder with its content (lock files aside).
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machine_root())) {
      std::string relative = std::filesystem::relative(entry.path(), machine_root()).string();
      // Searching backwards from position 0 makes this a prefix test: "locks/a" is skipped,
      // "drive_c/locks" is kept.
      if (relative.rfind("locks", 0) == 0)
        continue;
      // Folders get an entry too, so a new empty folder also shows up as a change.
      files[relative] = entry.is_regular_file() ? ReadHostFile(entry.path()) : "<folder>";
    }
    return files;
  }
};

// The text after a row's label, up to the line end.
std::string RowValue(const std::string& output, const std::string& label) {
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    // The match must sit at the start of the line and end in a blank, so a label inside another
    // row's text doesn't count. For "  attempts   7 of 7" the cut at 8 + 2 leaves "   7 of 7", and
    // dropping the leading blanks gives "7 of 7".
    std::size_t at = line.find("  " + label + " ");
    if (at == 0) {
      std::string rest = line.substr(label.size() + 2);
      return rest.substr(rest.find_first_not_of(' '));
    }
  }
  return "<missing>";
}

TEST_F(StatusTest, ShowsPlantedStateAndChangesNothing) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  // Only the update service is created and it isn't started, which gives one "stopped" row and one
  // "not installed" row.
  SC_HANDLE service =
      CreateServiceW(scm, u"TesselGlintPlayerUpdateSvc", u"Update", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     u"C:\\update.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(service, nullptr);
  CloseServiceHandle(service);
  CloseServiceHandle(scm);

  WritePolicy(
      "SilentAutoUpdateEnable=yes\r\nSilentAutoUpdateVerboseLogging=1\r\nDisableAnalytics=0\r\n"
      "AnalyticsUserChoice=1\r\nAnalyticsThrottleValue=25\r\nEnableLocalAppData=true\r\n");
  const std::string key = "HKLM\\SOFTWARE\\Quillmark\\GlintPlayerSAU";
  // The clock stands one day after the last check, so the due time, three days after that check,
  // is still ahead.
  ASSERT_EQ(Tool({"clock", "set", "2026-03-10T12:00:00Z"}).exit_code, 0);
  // 2026-03-09T12:00:00Z as a FILETIME; 5 days between checks is clamped to 3 by the service.
  for (const auto& value :
       std::vector<std::vector<std::string>>{{"LastUpdateCheck", "REG_QWORD", "134175312000000000"},
                                             {"CheckFrequency", "REG_DWORD", "5"},
                                             {"UpdateAttempts", "REG_DWORD", "7"}}) {
    ASSERT_EQ(Tool({"reg", "add", key, value[0], value[1], value[2], "--view", "32"}).exit_code, 0);
  }
  ASSERT_EQ(Tool({"logon", "alice"}).exit_code, 0);
  ASSERT_EQ(Tool({"logon", "bob"}).exit_code, 0);
  // EnableLocalAppData puts every user's data below AppData\Local; bob's roaming file is a decoy.
  const std::u16string alice = u"C:\\Users\\alice\\AppData\\Local\\Quillmark\\Glint Player\\";
  WriteWindowsFile(alice + u".feedback.cfg", "FeedbackServicePort=50123");
  WriteWindowsFile(alice + u"FeedbackData\\Intermediate\\08-03-2026\\a", "x");
  WriteWindowsFile(alice + u"FeedbackData\\Intermediate\\08-03-2026\\b", "x");
  // An empty file in a second day folder counts as well: 2 + 1 gives alice's 3.
  WriteWindowsFile(alice + u"FeedbackData\\Intermediate\\10-03-2026\\c", "");
  WriteWindowsFile(alice + u"FeedbackData\\FeedbackData2026-03-07-1.txt", "#status=true\r\n#a\r\n");
  WriteWindowsFile(alice + u"FeedbackData\\FeedbackData2026-03-08-1.txt", "# status = true\n");
  WriteWindowsFile(alice + u"FeedbackData\\FeedbackData2026-03-08-2.txt", "#status=false\r\n");
  WriteWindowsFile(alice + u"FeedbackData\\FeedbackData2026-03-09-1.txt",
                   "#x=1\r\n#status=true\r\n");
  WriteWindowsFile(alice + u"FeedbackData\\notes.txt", "#x=1\r\n");
  WriteWindowsFile(u"C:\\Users\\bob\\AppData\\Roaming\\Quillmark\\Glint Player\\.feedback.cfg",
                   "FeedbackServicePort=40000");

  // Taken after the planting and the logons, since those write to the machine folder themselves.
  auto before = Snapshot();
  auto run = Tool({"status"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  // The due time uses the clamped frequency: 9 March plus 3 days is 12 March, where the stored 5
  // would give 14 March. The user rows keep their inner blanks because RowValue strips only the
  // leading ones.
  struct Row {
    const char* label;
    const char* value;
  } rows[] = {
      {"TesselGlintPlayerUpdateSvc", "stopped"},
      {"TesselGlintPlayerFeedbackSvc", "not installed"},
      {"update mode", "silent"},
      {"verbose logging", "on"},
      {"DisableAnalytics", "0"},
      {"AnalyticsUserChoice", "1"},
      {"AnalyticsThrottleValue", "25"},
      {"last check", "2026-03-09T12:00:00Z"},
      {"check frequency", "5 -> every 3 day(s)"},
      {"attempts", "7 of 7 (limit reached)"},
      {"next check due", "2026-03-12T12:00:00Z"},
      {"alice", "port 50123  intermediate files 3    unsent summaries 2"},
      {"bob", "port none   intermediate files 0    unsent summaries 0"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(RowValue(run.output, row.label), row.value) << row.label << "\n" << run.output;
  EXPECT_EQ(Snapshot(), before) << "status changed the machine";

  // The update mode the service acts on: a disabled update wins over silent mode.
  struct Mode {
    const char* policy;
    const char* shown;
  } modes[] = {{"AutoUpdateDisable=1\r\nSilentAutoUpdateEnable=1\r\n", "disabled"},
               {"AutoUpdateDisable=0\r\nSilentAutoUpdateEnable=0\r\n", "notify"},
               {"SilentAutoUpdateEnable=t\r\n", "silent"}};
  // Each round plants its policy before starting a new status process. Explicit zeros for both
  // settings fall back to "notify", and a bare "t" is enough to switch silent mode on.
  for (const auto& mode : modes) {
    WritePolicy(mode.policy);
    EXPECT_EQ(RowValue(Tool({"status"}).output, "update mode"), mode.shown) << mode.policy;
  }
}

}  // namespace
}  // namespace glint::testing
