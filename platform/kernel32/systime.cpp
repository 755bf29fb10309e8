/*
 * Converts between FILETIME ticks (100 ns units since 1601) and calendar fields, and answers the
 * current time, tick counts and sleeps from the emulated clock. The two conversions do their date
 * arithmetic on years that begin in March and on 400-year eras of 146097 days, so they must change
 * together. The current-time calls turn the emulated clock into a FILETIME first and let
 * FileTimeToSystemTime split it. Tick counts are measured from one start value taken when the
 * program loads.
 */
#include "platform/kernel32/systime.h"

#include <chrono>
#include <thread>

#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/sync.h"
#include "platform/machine/clock.h"

namespace {

constexpr std::int64_t kTicksPerMs = 10000;
constexpr std::int64_t kTicksPerDay = 864000000000LL;

// Days from 1601-01-01 to the given civil date (proleptic Gregorian).
std::int64_t DaysFrom1601(int year, int month, int day) {
  // Shift to a March-based year so that leap days fall at the end.
  year -= month <= 2 ? 1 : 0;
  std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  std::int64_t yoe = year - era * 400;
  // Days before a March-based month: the formula gives 0 for March, 31 for April, 61 for May and
  // 92 for June. For 1601-01-01 the year becomes 1600, the month index 10 and doy 306, so 4 *
  // 146097 + 306 = 584694.
  std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  std::int64_t days_from_0000_03_01 = era * 146097 + doe;
  // 1601-01-01 is day 584694 after 0000-03-01.
  return days_from_0000_03_01 - 584694;
}

std::uint64_t TicksOf(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// Read during static initialization, so tick counts begin near zero when the program loads.
const std::int64_t g_process_start_ns = glint::machine::EmulatedNowNs();

}  // namespace

BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time) {
  std::uint64_t ticks = TicksOf(*file_time);
  // The largest accepted value falls in the year 30828, which SystemTimeToFileTime refuses, so the
  // last months of the range convert in this direction only.
  if (ticks > 0x7FFFFFFFFFFFFFFFULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t days = static_cast<std::int64_t>(ticks / kTicksPerDay);
  std::int64_t rest = static_cast<std::int64_t>(ticks % kTicksPerDay);
  // Civil date from days since 1601-01-01 (inverse of DaysFrom1601).
  std::int64_t z = days + 584694;
  std::int64_t era = z / 146097;
  std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing. On the last day of an era, doe 146096, this gives
  // 145999 / 365 = 399, where a plain division would give 400.
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  system_time->wYear = static_cast<WORD>(year);
  system_time->wMonth = static_cast<WORD>(month);
  system_time->wDay = static_cast<WORD>(day);
  system_time->wDayOfWeek = static_cast<WORD>((days + 1) % 7);  // 1601-01-01 was a Monday
  system_time->wHour = static_cast<WORD>(rest / (3600 * 1000 * kTicksPerMs));
  system_time->wMinute = static_cast<WORD>(rest / (60 * 1000 * kTicksPerMs) % 60);
  system_time->wSecond = static_cast<WORD>(rest / (1000 * kTicksPerMs) % 60);
  system_time->wMilliseconds = static_cast<WORD>(rest / kTicksPerMs % 1000);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* t, FILETIME* file_time) {
  static constexpr int kDaysInMonth[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (t->wYear % 4 == 0 && t->wYear % 100 != 0) || t->wYear % 400 == 0;
  // The month is checked before it indexes the table. wDayOfWeek is ignored.
  if (t->wYear < 1601 || t->wYear > 30827 || t->wMonth < 1 || t->wMonth > 12 || t->wDay < 1 ||
      t->wDay > kDaysInMonth[t->wMonth - 1] + ((leap && t->wMonth == 2) ? 1 : 0) || t->wHour > 23 ||
      t->wMinute > 59 || t->wSecond > 59 || t->wMilliseconds > 999) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t ticks = DaysFrom1601(t->wYear, t->wMonth, t->wDay) * kTicksPerDay +
                       ((t->wHour * 60 + t->wMinute) * 60 + t->wSecond) * 1000 * kTicksPerMs +
                       t->wMilliseconds * kTicksPerMs;
  file_time->dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFF);
  file_time->dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return TRUE;
}

void GetSystemTimeAsFileTime(FILETIME* time) {
  *time = glint::platform::FileTimeFromUnixNs(glint::machine::EmulatedNowNs());
}

void GetSystemTime(SYSTEMTIME* time) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  FileTimeToSystemTime(&now, time);
}

void GetLocalTime(SYSTEMTIME* time) {
  // Local time is UTC minus the bias: a bias of -60 puts local time an hour ahead.
  std::int64_t bias_ns =
      static_cast<std::int64_t>(glint::machine::TimeZoneBiasMinutes()) * 60 * 1000000000;
  FILETIME local = glint::platform::FileTimeFromUnixNs(glint::machine::EmulatedNowNs() - bias_ns);
  FileTimeToSystemTime(&local, time);
}

ULONGLONG GetTickCount64() {
  std::int64_t elapsed = glint::machine::EmulatedNowNs() - g_process_start_ns;
  // A clock set back to before the process start gives 0 rather than a huge unsigned number.
  return static_cast<ULONGLONG>(elapsed < 0 ? 0 : elapsed / 1000000);
}

DWORD GetTickCount() {
  // Wraps to 0 after 2^32 emulated milliseconds, about 49.7 days; at scale 3600 that is some 20
  // real minutes.
  return static_cast<DWORD>(GetTickCount64());
}

void Sleep(DWORD milliseconds) {
  // The condition is never true, so only the passing of the span can end the wait.
  glint::platform::WaitEmulated(milliseconds, [] { return false; });
}
