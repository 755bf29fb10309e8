/*
 * Builds the path of a user's port file and reads the decimal port from it, reporting any refusal
 * through `problem`.
 */
#include "tools/player/port_file.h"

#include <cstdlib>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "feedback/runtime/feedback_paths.h"

namespace glint::player {

std::string UserPortFilePath(const std::string& user) {
  return PlayerDataFolderOf("C:\\Users\\" + user) + "\\.feedback.cfg";
}

std::optional<std::uint16_t> ReadPortFile(const std::string& windows_path, std::string& problem) {
  HANDLE file = CreateFileW(ApiText(Utf8ToWide(windows_path)), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = "cannot open " + windows_path + " (error " + std::to_string(GetLastError()) + ")";
    return std::nullopt;
  }
  char buffer[64] = {};
  DWORD got = 0;
  BOOL read = ReadFile(file, buffer, sizeof buffer - 1, &got, nullptr);
  CloseHandle(file);
  // A failed read leaves the text empty, so it is refused below like a file without the prefix.
  std::string text(buffer, read ? got : 0);
  const std::string prefix = "FeedbackServicePort=";
  char* end = nullptr;
  unsigned long port = 0;
  if (text.rfind(prefix, 0) == 0 && text.size() > prefix.size())
    port = std::strtoul(text.c_str() + prefix.size(), &end, 10);
  // `end` stays null when the prefix is missing or nothing follows it. Otherwise it must stand at
  // the end of the text, so "FeedbackServicePort=8080x" is refused, as is a trailing newline.
  if (end == nullptr || *end != '\0' || port == 0 || port > 65535) {
    problem = windows_path + " holds no port: \"" + text + "\"";
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(port);
}

}  // namespace glint::player
