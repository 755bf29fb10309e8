// Date and text helpers of the feedback service. Dates are local dates of the machine's
// emulated clock in its time zone.
#pragma once

#include <string>
#include <string_view>
#include <utility>

// The current local time formatted with strftime's rules ("%Y-%m-%d", "%d-%m-%Y", ...); the
// result is at most 99 characters.
std::string FormatNow(const char* format);
// The day before a "%Y-%m-%d" date, as "%Y-%m-%d" (day 0 of a month is the last day of the one
// before, as mktime normalises it). Text that does not scan gives an empty result.
std::string PreviousDay(std::string_view date);
// SplitKeyValue and TrimBlanks: analytics_text in feedback/analytics/text_helpers.h.
