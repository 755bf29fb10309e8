#include "common/install_log.h"

#include <atomic>

#include "common/api_text.h"
#include "platform/windows.h"

namespace {

std::atomic<bool> g_verbose{false};

const char16_t* LevelName(int level) {
  switch (level) {
    case 0:
      return u"info";
    case 1:
      return u"warning";
    case 2:
      return u"error";
    default:
      return u"";
  }
}

std::u16string FormatLine(int level, const std::u16string& message) {
  SYSTEMTIME now;
  GetSystemTime(&now);
  // Built piece by piece: "Y-M-D+h-m-s.ms [level] message" and CR LF.
  std::u16string line;
  const std::pair<int, const char16_t*> stamp[] = {
      {now.wYear, u"-"},   {now.wMonth, u"-"},  {now.wDay, u"+"},          {now.wHour, u"-"},
      {now.wMinute, u"-"}, {now.wSecond, u"."}, {now.wMilliseconds, u" ["}};
  for (const auto& [number, separator] : stamp) {
    line.append(LogNumber(number));
    line.append(separator);
  }
  line.append(LevelName(level));
  line.append(u"] ");
  line.append(message);
  line.append(u"\r\n");
  return line;
}

// Appends the line in one write, with the file open only for that write, so that each line is
// on disk when the call returns and writers in other processes interleave whole lines.
void AppendLine(const std::u16string& line) {
  HANDLE file =
      CreateFileW(ApiText(kInstallLogPath), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  std::string bytes;
  bytes.reserve(line.size() * 2);
  for (char16_t unit : line) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  DWORD written = 0;
  (void)WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

void WriteLog(int level, std::u16string message) {
  if (level != static_cast<int>(LogLevel::kError) && !g_verbose.load())
    return;
  // Callers often log the same last error at several stages in a row; writing the log must not
  // change it under them.
  DWORD saved_error = GetLastError();
  AppendLine(FormatLine(level, message));
  SetLastError(saved_error);
}

void WriteLog(LogLevel level, std::u16string message) {
  WriteLog(static_cast<int>(level), std::move(message));
}

void SetVerboseLogging(bool on) {
  if (on)
    g_verbose.store(true);
}

void ResetVerboseLoggingForTesting() {
  g_verbose.store(false);
}

bool VerboseLogging() {
  return g_verbose.load();
}

std::u16string LogNumber(std::int64_t value) {
  std::int32_t number = static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  std::int64_t wide = number;
  bool negative = wide < 0;
  if (negative)
    wide = -wide;
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + wide % 10));
    wide /= 10;
  } while (wide > 0);
  return negative ? u"-" + digits : digits;
}

void LogCode(LogLevel level, int code) {
  WriteLog(level, LogNumber(code));
}

void LogCodeError(LogLevel level, int code, DWORD error) {
  WriteLog(level, LogNumber(code) + u" " + LogNumber(error));
}

void LogCodeDetail(LogLevel level, int code, std::u16string detail) {
  WriteLog(level, LogNumber(code) + u" " + detail);
}

void LogLastError(int code) {
  LogCodeError(LogLevel::kError, code, GetLastError());
}
