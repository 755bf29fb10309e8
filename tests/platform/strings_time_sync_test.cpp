// Code-page conversion, time conversion over the emulated clock, events and timed waits.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/machine/clock.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

TEST(CodePageTest, Utf8ConversionCountsAndBuffersAsWindows) {
  WCHAR wide[8];
  SetLastError(kSentinel);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "", -1, nullptr, 0), 1);  // the terminator counts
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, nullptr, 0), 2);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, wide, 2), 2);
  EXPECT_EQ(wide[1], u'\u00E9');
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "hello", 5, wide, 3), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // Ill-formed input: U+FFFD, or an error with the strict flag.
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, "a\xFF", 2, wide, 8), 2);
  EXPECT_EQ(wide[1], 0xFFFD);
  EXPECT_EQ(MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xFF", 2, wide, 8), 0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);

  char narrow[8];
  const WCHAR lone_surrogate[] = {u'a', 0xD800, 0};
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone_surrogate, -1, narrow, 8,
                                nullptr, nullptr),
            0);
  EXPECT_EQ(GetLastError(), ERROR_NO_UNICODE_TRANSLATION);
  BOOL used = FALSE;
  EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, u"a", 1, narrow, 8, nullptr, &used), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);  // CP_UTF8 takes no default character
  EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, u"\u20AC\u4E00", 2, narrow, 8, nullptr, &used), 2);
  EXPECT_EQ(static_cast<unsigned char>(narrow[0]), 0x80);  // the euro sign of code page 1252
  EXPECT_EQ(narrow[1], '?');
  EXPECT_TRUE(used);
}

TEST(FileTimeTest, ConvertsBothWaysAndRejectsImpossibleDates) {
  struct Case {
    SYSTEMTIME time;
    std::uint64_t ticks;
  } cases[] = {
      {{1601, 1, 1, 1, 0, 0, 0, 0}, 0},
      {{1970, 1, 4, 1, 0, 0, 0, 0}, 116444736000000000ULL},
      {{2018, 6, 2, 5, 9, 7, 3, 45}, 131726632230450000ULL},
      {{2024, 2, 4, 29, 23, 59, 59, 999}, 133537247999990000ULL},
  };
  for (const auto& c : cases) {
    FILETIME file_time;
    ASSERT_TRUE(SystemTimeToFileTime(&c.time, &file_time));
    EXPECT_EQ(
        (static_cast<std::uint64_t>(file_time.dwHighDateTime) << 32) | file_time.dwLowDateTime,
        c.ticks);
    SYSTEMTIME back;
    ASSERT_TRUE(FileTimeToSystemTime(&file_time, &back));
    EXPECT_EQ(back.wYear, c.time.wYear);
    EXPECT_EQ(back.wMonth, c.time.wMonth);
    EXPECT_EQ(back.wDay, c.time.wDay);
    EXPECT_EQ(back.wDayOfWeek, c.time.wDayOfWeek);
    EXPECT_EQ(back.wMilliseconds, c.time.wMilliseconds);
  }
  SYSTEMTIME bad = {2023, 2, 0, 29, 0, 0, 0, 0};
  FILETIME out;
  SetLastError(kSentinel);
  EXPECT_FALSE(SystemTimeToFileTime(&bad, &out));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

class ClockTest : public MachineTest {};

TEST_F(ClockTest, LocalTimeFollowsTheBiasAndTheClockCanBeSetAndScaled) {
  ASSERT_TRUE(machine::SetClockScale(1e-9));
  ASSERT_TRUE(machine::SetClock(1528189623045LL * 1000000));  // 2018-06-05 09:07:03.045 UTC
  SetProfile("time", "bias_minutes", "-120");                 // UTC+2
  SYSTEMTIME utc, local;
  GetSystemTime(&utc);
  GetLocalTime(&local);
  EXPECT_EQ(utc.wHour, 9);
  EXPECT_EQ(local.wHour, 11);
  ASSERT_TRUE(machine::AdvanceClock(3600LL * 1000000000));
  GetSystemTime(&utc);
  EXPECT_EQ(utc.wHour, 10);
}

TEST_F(ClockTest, TimedWaitsRunOnEmulatedTime) {
  ASSERT_TRUE(machine::SetClockScale(3600));  // an emulated hour per real second
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  std::int64_t before = machine::EmulatedNowNs();
  EXPECT_EQ(WaitForSingleObject(event, 2 * 3600 * 1000), WAIT_TIMEOUT);  // two emulated hours
  EXPECT_GE(machine::EmulatedNowNs() - before, 2 * 3600 * 1000000000LL);
  std::thread setter([&] { SetEvent(event); });
  EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
  setter.join();
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);  // manual reset stays signalled
  ResetEvent(event);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
  SetLastError(kSentinel);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// A timed wait sleeps until its deadline as the clock stands when it computes it, and computes it
// again when the machine's clock is moved or sped up (by this process or any other: the change
// reaches every process through the machine's profile), so a wait of ten emulated hours at real
// speed ends as soon as the clock passes its deadline.
TEST_F(ClockTest, ATimedWaitEndsWhenTheClockIsMovedOrSpedUpPastItsDeadline) {
  struct Case {
    const char* name;
    std::function<bool()> move;  // repeated until the wait ends
  };
  const Case cases[] = {
      {"moved ahead an hour at a time", [] { return machine::AdvanceClock(3600LL * 1000000000); }},
      {"sped up to ten hours a second", [] { return machine::SetClockScale(36000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::SetClockScale(1));
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    std::int64_t before = machine::EmulatedNowNs();
    std::promise<DWORD> result;
    std::future<DWORD> done = result.get_future();
    std::thread waiter([&] { result.set_value(WaitForSingleObject(event, 10 * 3600 * 1000)); });
    // The clock is moved again until the wait ends, whether it began before the first move or
    // after it.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool moved = true;
    while (moved && done.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < give_up)
      moved = c.move();
    bool ended = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    if (!ended)
      SetEvent(event);  // releases the waiter, so that the test can end
    waiter.join();
    ASSERT_TRUE(moved);
    ASSERT_TRUE(ended) << "the wait did not notice the clock";
    EXPECT_EQ(done.get(), WAIT_TIMEOUT);
    EXPECT_GE(machine::EmulatedNowNs() - before, 10 * 3600 * 1000000000LL);
    CloseHandle(event);
  }
}

TEST_F(ClockTest, AnAutoResetEventReleasesOneWait) {
  HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  CloseHandle(event);
}

}  // namespace
}  // namespace glint::testing
