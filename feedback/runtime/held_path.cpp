#include "feedback/runtime/held_path.h"

#include "common/api_text.h"
#include "feedback/runtime/feedback_paths.h"

namespace {

// Opened to list it, so that the handle takes part in sharing; FILE_SHARE_DELETE left out so
// that the folder stays where it is while held.
HANDLE OpenFolderUnfollowed(const std::u16string& folder) {
  return CreateFileW(ApiText(folder), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool IsPlainFolder(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

}  // namespace

std::unique_ptr<HeldPath> HeldPath::Hold(std::string_view base,
                                         std::string_view path,
                                         bool create) {
  if (base.empty() || path.size() < base.size() || path.substr(0, base.size()) != base ||
      (path.size() > base.size() && path[base.size()] != '\\'))
    return nullptr;
  std::unique_ptr<HeldPath> held(new HeldPath());
  std::u16string folder;
  if (!Utf8ToWide(base, folder) || !held->HoldNext(folder, false))
    return nullptr;
  std::string_view rest = path.substr(base.size());
  while (!rest.empty()) {
    rest.remove_prefix(1);  // the backslash
    std::size_t end = rest.find('\\');
    std::string_view name = rest.substr(0, end);
    std::u16string wide_name;
    if (name.empty() || !Utf8ToWide(name, wide_name))
      return nullptr;
    folder += u"\\" + wide_name;
    if (!held->HoldNext(folder, create))
      return nullptr;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  held->path_ = std::string(path);
  held->wide_path_ = folder;
  return held;
}

std::unique_ptr<HeldPath> HeldPath::HoldInProfile(std::string_view path, bool create) {
  return Hold(GetUserProfileFolder(), path, create);
}

bool HeldPath::HoldNext(const std::u16string& folder, bool create) {
  // The parent is held, so the new folder appears in the parent that was checked.
  DWORD create_error = ERROR_SUCCESS;
  if (create && !handles_.empty() && !CreateDirectoryW(ApiText(folder), nullptr) &&
      GetLastError() != ERROR_ALREADY_EXISTS)
    create_error = GetLastError();
  HANDLE handle = OpenFolderUnfollowed(folder);
  if (handle == INVALID_HANDLE_VALUE) {
    // A refused creation says why better than the open of the folder that is then missing.
    if (create_error != ERROR_SUCCESS)
      SetLastError(create_error);
    return false;
  }
  handles_.push_back(handle);
  return IsPlainFolder(handle);
}

HeldPath::~HeldPath() {
  // Deepest first, so that each folder is released after everything below it.
  for (auto it = handles_.rbegin(); it != handles_.rend(); ++it)
    CloseHandle(*it);
}

std::u16string HeldPath::Child(std::u16string_view name) const {
  return wide_path_ + u"\\" + std::u16string(name);
}
