// Time calls (sysinfoapi.h, timezoneapi.h, synchapi.h Sleep). All read the machine's emulated
// clock; Sleep and the tick count follow its scale.
#pragma once

#include "platform/win/types.h"

void GetSystemTime(SYSTEMTIME* time);
void GetSystemTimeAsFileTime(FILETIME* time);
void GetLocalTime(SYSTEMTIME* time);
BOOL FileTimeToSystemTime(const FILETIME* file_time, SYSTEMTIME* system_time);
BOOL SystemTimeToFileTime(const SYSTEMTIME* system_time, FILETIME* file_time);
// Emulated milliseconds since the process started (scaled like every other time).
DWORD GetTickCount();
ULONGLONG GetTickCount64();
// Sleeps for an emulated span: at scale 3600 an hour takes a second.
void Sleep(DWORD milliseconds);
