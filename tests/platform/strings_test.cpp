// LoadStringW over registered string tables and the machine's user-interface language.
#include <gtest/gtest.h>

#include "platform/machine/fault_plan.h"
#include "platform/user32/strings.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks how LoadStringW picks a string by program, language and id, and how it fills the caller's
// buffer. SetUp registers the tables first, and each test then varies the user-interface language,
// the buffer size or the id. Id 7 exists in three languages, id 8 only in the neutral table, and
// id 9 only under another program's name.
class StringsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // This test program's own table (LoadStringW reads the running program's strings).
    platform::RegisterString("platform_tests", 0x0409, 7, u"Seven");
    platform::RegisterString("platform_tests", 0x0407, 7, u"Sieben");
    // 0x0C0A is 3082, while the Spanish case below asks for 1034 (0x040A). The two share only the
    // primary language 0x0A, so a match needs more than an exact lookup.
    platform::RegisterString("platform_tests", 0x0C0A, 7, u"Siete");
    platform::RegisterString("platform_tests", 0x0000, 8, u"Neutral eight");
    platform::RegisterString("other_program", 0x0409, 9, u"Not ours");
  }
  std::u16string Load(UINT id) {
    WCHAR buffer[64];
    int n = LoadStringW(nullptr, id, buffer, 64);
    // Using the returned count makes a failed load an empty string and never reads the unfilled
    // buffer.
    return std::u16string(buffer, n > 0 ? n : 0);
  }
};

TEST_F(StringsTest, LanguageChoiceAndFallbacks) {
  struct Case {
    const char* language;
    UINT id;
    std::u16string text;
  } cases[] = {{"1033", 7, u"Seven"},
               {"1031", 7, u"Sieben"},
               {"1034", 7, u"Siete"},  // es-ES traditional finds the modern Spanish table
               {"1046", 7, u"Seven"},  // no Portuguese table: English
               {"1031", 8, u"Neutral eight"}};
  for (const auto& c : cases) {
    SetProfile("windows", "ui_language", c.language);
    EXPECT_EQ(Load(c.id), c.text) << c.language;
  }
}

TEST_F(StringsTest, CopiesTruncatesAndReportsMissing) {
  WCHAR buffer[8];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  SetLastError(kSentinel);
  // Room for 3 characters holds "Se" and the terminator; the count of 2 leaves the terminator out,
  // and buffer[3] must stay untouched.
  EXPECT_EQ(LoadStringW(nullptr, 7, buffer, 3), 2);
  EXPECT_EQ(std::u16string(buffer), u"Se");
  EXPECT_EQ(buffer[3], u'#');
  LPCWSTR pointer = nullptr;
  // A size of 0 makes the call store a pointer to the string itself in the buffer argument. The
  // string is then read by its returned length, since a terminator is not promised.
  EXPECT_EQ(LoadStringW(nullptr, 7, reinterpret_cast<LPWSTR>(&pointer), 0), 5);
  EXPECT_EQ(std::u16string(pointer, 5), u"Seven");
  SetLastError(kSentinel);
  EXPECT_EQ(LoadStringW(nullptr, 9, buffer, 8), 0);  // another program's string
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
  ASSERT_TRUE(machine::AddFault({"LoadStringW", 1814, 0, 1, "", "7"}));
  // The previous failure left the same error code behind, so without this reset the last check
  // could pass on a stale value.
  SetLastError(kSentinel);
  EXPECT_EQ(LoadStringW(nullptr, 7, buffer, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_RESOURCE_NAME_NOT_FOUND);
}

}  // namespace
}  // namespace glint::testing
