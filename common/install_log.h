// The update service's install log: one UTF-16LE line per event (no byte-order mark, CR LF),
// "Y-M-D+h-m-s.ms [level] message", appended to "Quillmk\Glint\GlintInstall32.log" below the
// current directory. Error lines are always written; info and warning lines only while verbose
// logging is on.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win/types.h"

enum class LogLevel : int { kInfo = 0, kWarning = 1, kError = 2 };

// Writes one line; never reports failure (a line that cannot be written is lost).
void WriteLog(LogLevel level, std::u16string message);
void WriteLog(int level, std::u16string message);

// The process-wide verbose switch, off at start; set from the policy file by the update run's
// context and never turned off again.
void SetVerboseLogging(bool on);
bool VerboseLogging();
// Tests that run several program roles in one process start each from the switch's initial
// state.
void ResetVerboseLoggingForTesting();

// Signed 32-bit decimal text, as every number in the log is written (0x80070005 becomes
// "-2147024891").
std::u16string LogNumber(std::int64_t value);

// The three message shapes of the log.
void LogCode(LogLevel level, int code);                               // "1617"
void LogCodeError(LogLevel level, int code, DWORD error);             // "1214 12029"
void LogCodeDetail(LogLevel level, int code, std::u16string detail);  // "1629 host"
// The common case: an error line with the thread's last error.
void LogLastError(int code);

inline constexpr const char16_t* kInstallLogPath = u"Quillmk\\Glint\\GlintInstall32.log";
