// The install log's file format, levels and verbose switch.
#include <gtest/gtest.h>

#include "common/install_log.h"
#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the install log by the bytes and text it leaves on an emulated machine: time stamp, level
// tag, number format, and the switch that lets info and warning lines through. The fixture creates
// the log's folder first, because the logger skips a missing one. It resets the verbose switch
// before and after a test, since SetVerboseLogging(false) does not undo it and the setting would
// leak into the next test. Number formatting is tested apart, without a machine.
class InstallLogTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(true);
    ResetVerboseLoggingForTesting();
    std::filesystem::create_directories(folder());
  }
  void TearDown() override {
    ResetVerboseLoggingForTesting();
    MachineTest::TearDown();
  }
  // The service's current directory is System32, which a 32-bit program sees as SysWOW64.
  std::filesystem::path folder() {
    return machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint";
  }
  std::filesystem::path log() { return folder() / "GlintInstall32.log"; }
  std::u16string ReadLog() {
    std::u16string text = DecodeUtf16Le(ReadHostFile(log()));
    return text;
  }
};

TEST_F(InstallLogTest, WritesUtf16LinesWithAStampWithoutLeadingZeros) {
  ASSERT_TRUE(machine::SetClockScale(1e-9));                  // hold the clock still
  // The clock is set in nanoseconds, so the milliseconds are multiplied by 1000000; the product,
  // about 1.5e18, needs the 64-bit LL constant.
  ASSERT_TRUE(machine::SetClock(1528189623045LL * 1000000));  // 2018-06-05 09:07:03.045 UTC
  LogCodeError(LogLevel::kError, 1214, 0x80070005);
  std::string bytes = ReadHostFile(log());
  // An empty file would pass the byte-order mark check below, so the size is tested first.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_NE(bytes.substr(0, 2), "\xFF\xFE");  // no byte-order mark
  // 45 ms is written as .45, not .045. The code 0x80070005 is 2147942405 unsigned; less 2^32 it
  // becomes -2147024891.
  EXPECT_EQ(ReadLog(), u"2018-6-5+9-7-3.45 [error] 1214 -2147024891\r\n");
}

TEST_F(InstallLogTest, InfoAndWarningNeedVerboseLogging) {
  LogCode(LogLevel::kInfo, 1617);
  LogCode(LogLevel::kWarning, 1418);
  EXPECT_FALSE(std::filesystem::exists(log()));  // not even created
  LogCodeError(LogLevel::kError, 1239, 5);
  SetVerboseLogging(true);
  SetVerboseLogging(false);  // nothing turns it off once on
  LogCode(LogLevel::kInfo, 1608);
  LogCode(LogLevel::kWarning, 1413);
  WriteLog(7, u"odd level");
  std::u16string text = ReadLog();
  EXPECT_NE(text.find(u"[error] 1239 5\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"[info] 1608\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"[warning] 1413\r\n"), std::u16string::npos);
  EXPECT_NE(text.find(u"[] odd level\r\n"), std::u16string::npos);
}

TEST_F(InstallLogTest, AppendsToWhateverIsThereAndSkipsAMissingFolder) {
  // This line is 17 single-byte characters, so what the logger appends starts at an odd offset;
  // the test therefore compares raw bytes instead of decoding with ReadLog.
  WriteHostFile(log(), "legacy ansi line\n");
  LogCode(LogLevel::kError, 1301);
  std::string bytes = ReadHostFile(log());
  EXPECT_EQ(bytes.substr(0, 17), "legacy ansi line\n");
  EXPECT_GT(bytes.size(), 17u);

  std::filesystem::remove_all(folder());
  LogCode(LogLevel::kError, 1301);
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(InstallLogTest, WritingALineKeepsTheCallersLastError) {
  SetLastError(12029);
  LogLastError(1401);
  EXPECT_EQ(GetLastError(), 12029u);
  // The error is not set again here, so the 12029 in this line is the value that outlived the
  // first write.
  LogLastError(1402);
  EXPECT_NE(ReadLog().find(u"1402 12029"), std::u16string::npos);
}

TEST(LogNumberTest, WritesSigned32BitDecimal) {
  EXPECT_EQ(LogNumber(0), u"0");
  EXPECT_EQ(LogNumber(5), u"5");
  EXPECT_EQ(LogNumber(0x80070005u), u"-2147024891");
  EXPECT_EQ(LogNumber(0xFFFFFFFFu), u"-1");
  EXPECT_EQ(LogNumber(2147483647), u"2147483647");
}

}  // namespace
}  // namespace glint::testing
