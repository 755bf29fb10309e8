/*
 * Builds a user's player data folder path and, under it, the day folder and port file the
 * receiver's tests use. The day comes from the local clock at each call, so a later call can name
 * a new folder. The port file's folder is not created here, so it must exist first; making the day
 * folder creates it on the way.
 */
#include "tests/feedback_receiver/stand_in/stand_in_runtime.h"

#include <cstdio>

#include "common/api_text.h"
#include "common/wide_text.h"

namespace glint::testing {

std::string StandInPlayerDataFolder(const std::string& user) {
  return "C:\\Users\\" + user + "\\AppData\\Roaming\\Quillmark\\Glint Player";
}

std::string StandInTodayFolder(const std::string& user) {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  char day[32];
  std::snprintf(day, sizeof day, "%02u-%02u-%04u", now.wDay, now.wMonth, now.wYear);
  std::string path = StandInPlayerDataFolder(user) + "\\FeedbackData\\Intermediate\\" + day;
  // Starting at 3 skips the backslash of "C:\", so the first folder made is C:\Users. Failures are
  // ignored because most parents usually exist already.
  for (std::size_t at = path.find('\\', 3); at != std::string::npos; at = path.find('\\', at + 1))
    CreateDirectoryW(ApiText(Utf8ToWide(path.substr(0, at))), nullptr);
  CreateDirectoryW(ApiText(Utf8ToWide(path)), nullptr);
  return path;
}

bool StandInWritePortFile(const std::string& user, std::uint16_t port) {
  std::u16string path = Utf8ToWide(StandInPlayerDataFolder(user) + "\\.feedback.cfg");
  HANDLE file = CreateFileW(ApiText(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  char text[30] = {};
  // The longest text, with port 65535, is 25 characters, so it fits; the length leaves out the
  // terminating null, which is not written.
  int length = std::snprintf(text, sizeof text, "FeedbackServicePort=%hu", port);
  DWORD written = 0;
  BOOL ok = WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
  return ok && written == static_cast<DWORD>(length);
}

}  // namespace glint::testing
