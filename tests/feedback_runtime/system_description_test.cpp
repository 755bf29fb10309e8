// The system description through machine profiles: every row of the OS name table as the
// program sees the machine (including the version that Windows 8.1 and later report to a program
// without a supported-OS manifest), the architecture texts, and UUID texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "common/uuid_text.h"
#include "feedback/runtime/system_description.h"
#include "platform/kernel32/modules.h"
#include "tests/feedback_runtime/runtime_fixture.h"

namespace glint::testing {
namespace {

using SystemDescriptionTest = FeedbackRuntimeTest;

// Each row sets the machine's profile and names what a 32-bit program on it must report. Version
// 5.2 needs the most care. The Home Server row also has server_r2 set, so its suite mask must be
// tested before the R2 value. With product type 1, AMD64 gives Windows XP but x86 gives Windows
// Server 2003. Under 4.x the platform id separates Windows NT (2) from Windows 95 (1), and 0 is
// unknown.
TEST_F(SystemDescriptionTest, OsNameOfEachMachineProfile) {
  struct Case {
    const char* major;
    const char* minor;
    const char* platform_id;
    const char* product_type;
    const char* suite_mask;
    const char* server_r2;
    const char* architecture;
    const char* name;
  } cases[] = {
      {"10", "0", "2", "1", "0x100", "0", "AMD64", "Windows 8"},  // the version lie
      {"10", "0", "2", "3", "0x110", "0", "AMD64", "Windows Server 2012"},
      {"6", "3", "2", "1", "0x100", "0", "AMD64", "Windows 8"},
      {"6", "2", "2", "1", "0x100", "0", "x86", "Windows 8"},
      {"6", "1", "2", "1", "0x100", "0", "x86", "Windows 7"},
      {"6", "1", "2", "3", "0x110", "0", "AMD64", "Windows 2008r2"},
      {"6", "0", "2", "1", "0x100", "0", "x86", "Windows Vista"},
      {"6", "0", "2", "2", "0x110", "0", "x86", "Windows Server 2008"},
      {"5", "2", "2", "1", "0x100", "0", "AMD64", "Windows XP"},  // 64-bit XP
      {"5", "2", "2", "3", "0x8000", "3790", "x86", "Windows Home Server"},
      {"5", "2", "2", "3", "0x110", "3790", "x86", "Windows Server 2003r2"},
      {"5", "2", "2", "3", "0x110", "0", "x86", "Windows Server 2003"},
      {"5", "2", "2", "1", "0x100", "0", "x86", "Windows Server 2003"},
      {"5", "1", "2", "1", "0x100", "0", "x86", "Windows XP"},
      {"5", "0", "2", "1", "0x0", "0", "x86", "Windows 2000"},
      {"5", "3", "2", "1", "0x0", "0", "x86", "Windows Unknown"},
      {"4", "0", "2", "1", "0x0", "0", "x86", "Windows NT"},
      {"4", "0", "1", "1", "0x0", "0", "x86", "Windows 95"},
      {"4", "90", "1", "1", "0x0", "0", "x86", "Windows 95ME"},
      {"4", "0", "0", "1", "0x0", "0", "x86", "Windows Unknown"},
      {"3", "51", "2", "1", "0x0", "0", "x86", "Windows Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.major) + "." + c.minor + " " + c.name);
    SetProfile("windows", "major", c.major);
    SetProfile("windows", "minor", c.minor);
    SetProfile("windows", "platform_id", c.platform_id);
    SetProfile("windows", "product_type", c.product_type);
    SetProfile("windows", "suite_mask", c.suite_mask);
    SetProfile("windows", "server_r2", c.server_r2);
    SetProfile("windows", "architecture", c.architecture);
    bool is_64bit = std::string(c.architecture) != "x86";
    ASSERT_TRUE(platform::InstallSystemModules(is_64bit));
    RunAs32Bit(true);
    // This comes after the whole profile is set: a description cached under the previous row would
    // otherwise be compared with this row's name.
    NewProcess();
    EXPECT_EQ(GetOsName(), c.name);
    // Both the 5.1 row and the 64-bit 5.2 row count as XP.
    EXPECT_EQ(IsWindowsXP(), std::string(c.name) == "Windows XP");
  }
}

TEST_F(SystemDescriptionTest, RowsAboveTheReportedVersionWhereTheRealOneIsReported) {
  struct Case {
    DWORD major, minor;
    BYTE product_type;
    const char* name;
  } cases[] = {{10, 0, 1, "Windows 10"},
               {11, 0, 3, "Windows 10 Server"},
               {6, 3, 1, "Windows 8.1"},
               {6, 4, 3, "Windows 8.1 Server"},
               {7, 0, 1, "Windows Unknown"}};
  for (const auto& c : cases)
    EXPECT_EQ(ClassifyOs({c.major, c.minor, 2, c.product_type, 0x100, 9, 0}), c.name);
}

// The program runs as 32-bit on both machines, so on AMD64 the answer must come from the machine
// and not from the process, which would give x86.
TEST_F(SystemDescriptionTest, ArchitectureIsTheNativeOne) {
  struct Case {
    const char* architecture;
    const char* type;
  } cases[] = {{"AMD64", "x86_64"}, {"x86", "x86"}};
  RunAs32Bit(true);
  for (const auto& c : cases) {
    SetProfile("windows", "architecture", c.architecture);
    ASSERT_TRUE(platform::InstallSystemModules(std::string(c.architecture) != "x86"));
    RunAs32Bit(true);
    NewProcess();
    EXPECT_EQ(GetOsType(), c.type);
  }
  // Profiles here cover just two architectures, so the other codes go straight to
  // ArchitectureName, including ones that have no name.
  struct Code {
    WORD code;
    const char* type;
  } codes[] = {{0, "x86"},    {3, "PowerPC"},       {5, "ARM"},          {6, "IA_64"},
               {9, "x86_64"}, {12, "Arch Unknown"}, {1, "Arch Unknown"}, {0xFFFF, "Arch Unknown"}};
  for (const auto& c : codes)
    EXPECT_EQ(ArchitectureName(c.code), c.type) << c.code;
}

// regex_match must match the whole text, so extra characters such as braces fail, as do capital
// letters. insert returns false in `second` for a text already seen, which is how a repeat shows
// up.
TEST_F(SystemDescriptionTest, UuidTextsHaveTheirFormAndNeverRepeat) {
  std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string text = NewUuidText();
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    EXPECT_TRUE(seen.insert(text).second) << text;
  }
}

}  // namespace
}  // namespace glint::testing
