#include "feedback/runtime/port_file.h"

#include <cstdio>
#include <memory>
#include <string>

#include "common/api_text.h"
#include "common/held_entry.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/held_path.h"
#include "platform/windows.h"

namespace {

constexpr char16_t kPortFileName[] = u".feedback.cfg";

// The player data folder, held from the profile down; null without a profile or through a link.
std::unique_ptr<HeldPath> HoldPlayerFolder() {
  std::string folder = GetPlayerDataFolder("");
  return folder.empty() ? nullptr : HeldPath::HoldInProfile(folder);
}

}  // namespace

bool WritePortFile(std::uint16_t port) {
  std::unique_ptr<HeldPath> folder = HoldPlayerFolder();
  if (!folder)
    return false;
  std::u16string path = folder->Child(kPortFileName);
  // Whatever stands at the name (an old file, a planted link) goes as a name; the new file is
  // created exclusively, so no link or hard link is ever written through.
  (void)DeleteHeldEntry(path);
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
  if (std::unique_ptr<HeldPath> folder = HoldPlayerFolder())
    (void)DeleteHeldEntry(folder->Child(kPortFileName));
}
