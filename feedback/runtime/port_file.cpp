#include "feedback/runtime/port_file.h"

#include <cstdio>
#include <string>

#include "common/api_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "platform/windows.h"

namespace {

// The port file's path, or empty when there is no profile or the folder is reached through a
// link.
std::string PortFilePath() {
  std::string folder = GetPlayerDataFolder("");
  if (folder.empty() || PathCrossesLink(folder))
    return {};
  return JoinPath(folder, ".feedback.cfg");
}

}  // namespace

bool WritePortFile(std::uint16_t port) {
  std::u16string path;
  std::string narrow = PortFilePath();
  if (narrow.empty() || !Utf8ToWide(narrow, path))
    return false;
  (void)DeleteFileW(ApiText(path));
  HANDLE file = CreateFileW(ApiText(path), GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  char text[30] = {};
  int length = std::snprintf(text, sizeof(text), "FeedbackServicePort=%hu", port);
  DWORD written = 0;
  BOOL ok = WriteFile(file, text, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(file);
  return ok && written == static_cast<DWORD>(length);
}

void DeletePortFile() {
  std::u16string path;
  std::string narrow = PortFilePath();
  if (!narrow.empty() && Utf8ToWide(narrow, path))
    (void)DeleteFileW(ApiText(path));
}
