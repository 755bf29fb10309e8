/*
 * Formats the current local time and steps a date back one day. Both turn year, month and day into
 * a day count and back, which carries out-of-range values into real dates and yields the weekday,
 * before strftime writes the text.
 */
#include "feedback/runtime/date_text.h"

#include <cstdio>
#include <ctime>

#include "platform/windows.h"

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may be out of range and
// are carried over as mktime does.
long long DaysFromCivil(long long year, long long month, long long day) {
  year += (month - 1) / 12;
  month = (month - 1) % 12 + 1;
  if (month <= 0) {
    month += 12;
    year -= 1;
  }
  // Years are counted from March, so a leap day comes last: 1970-01-01 becomes month 10 of 1969,
  // day_of_year 306, and the returned sum is 0.
  year -= month <= 2;
  long long era = (year >= 0 ? year : year - 399) / 400;
  long long year_of_era = year - era * 400;
  long long day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + 1 - 1;
  long long day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468 + (day - 1);
}

std::tm CivilFromDays(long long days) {
  days += 719468;
  long long era = (days >= 0 ? days : days - 146096) / 146097;
  long long day_of_era = days - era * 146097;
  long long year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  long long day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  long long mp = (5 * day_of_year + 2) / 153;
  long long day = day_of_year - (153 * mp + 2) / 5 + 1;
  long long month = mp < 10 ? mp + 3 : mp - 9;
  long long year = year_of_era + era * 400 + (month <= 2);
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  // Day 0 was a Thursday, hence the 4; adding 7 keeps dates before 1970 from giving a negative
  // weekday.
  tm.tm_wday = static_cast<int>((days - 719468 + 4) % 7 + 7) % 7;
  return tm;
}

std::string Format(const std::tm& tm, const char* format) {
  char buffer[100] = {};
  // Text that does not fit gives length 0, so the result is empty.
  std::size_t length = std::strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, length);
}

}  // namespace

std::string FormatNow(const char* format) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  std::tm tm = CivilFromDays(DaysFromCivil(now.wYear, now.wMonth, now.wDay));
  tm.tm_hour = now.wHour;
  tm.tm_min = now.wMinute;
  tm.tm_sec = now.wSecond;
  return Format(tm, format);
}

std::string PreviousDay(std::string_view date) {
  int year = 0, month = 0, day = 0;
  char separator = 0;
  std::string text(date);
  // %c takes the first dash, which %d would read as a minus sign; %*c is not counted, so 4 is a
  // full match. "2024-03-01" becomes day 0 of March, hence "2024-02-29".
  if (std::sscanf(text.c_str(), "%d%c%d%*c%d", &year, &separator, &month, &day) != 4)
    return {};
  std::tm tm = CivilFromDays(DaysFromCivil(year, month, day - 1));
  return Format(tm, "%Y-%m-%d");
}
