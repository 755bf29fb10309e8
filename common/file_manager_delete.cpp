// The deleting and measuring operations of the Windows file manager. None of them enters a
// symbolic link or junction: the tree walks look at the reparse bit of every entry first.
#include <new>

#include "common/api_text.h"
#include "common/file_manager.h"
#include "common/wide_text.h"
#include "platform/windows.h"

namespace SASM {
namespace {

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsDots(const WIN32_FIND_DATAW& data) {
  std::u16string name = FromApi(data.cFileName);
  return name == u"." || name == u"..";
}

bool RemoveLink(const std::u16string& path, DWORD attributes) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(ApiText(path))
                                                 : DeleteFileW(ApiText(path));
}

struct AgeWindow {
  std::uint64_t now;
  std::uint64_t lower;
  std::uint64_t upper;
};

// Deletes the files of `folder` inside the age window, recursively. False when the folder
// could not be enumerated; `empty` tells whether nothing stayed in it.
bool Prune(const std::u16string& folder, const AgeWindow& window, bool& empty) {
  empty = true;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(ApiText(folder + u"\\*"), &data);
  if (find == INVALID_HANDLE_VALUE)
    return false;
  do {
    if (IsDots(data))
      continue;
    std::u16string path = folder + u"\\" + FromApi(data.cFileName);
    if (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A link never belongs in a tree that this program manages: it goes, as a link, and
      // whatever it points at stays untouched.
      if (!RemoveLink(path, data.dwFileAttributes))
        empty = false;
    } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      bool child_empty = false;
      if (!Prune(path, window, child_empty) || !child_empty || !RemoveDirectoryW(ApiText(path)))
        empty = false;
    } else {
      std::uint64_t age = window.now - Ticks(data.ftLastWriteTime);  // wraps, as intended
      bool inside = window.lower < age && age < window.upper;
      if (!inside || !DeleteFileW(ApiText(path)))
        empty = false;
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

}  // namespace

bool WindowsFileManager::DeleteTree(const OwnedString& path) {
  std::u16string list = Utf8ToWide(path.view());
  if (list.empty())
    return false;
  list.push_back(u'\0');  // a double-NUL-terminated list of one path
  SHFILEOPSTRUCTW operation{};
  operation.wFunc = FO_DELETE;
  operation.pFrom = ApiText(list);
  operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
  int result = SHFileOperationW(&operation);
  // 2, 0x7C and (older systems) 0x402 all mean that the path was not there.
  return result == 0 || result == 2 || result == DE_INVALIDFILES || result == DE_ERROR_XP_MISSING;
}

bool WindowsFileManager::DeleteFilesByAge(const OwnedString& folder,
                                          std::uint64_t minimum_age_seconds,
                                          std::uint64_t maximum_age_seconds) {
  std::u16string wide = Utf8ToWide(folder.view());
  if (wide.empty())
    return false;
  DWORD attributes = GetFileAttributesW(ApiText(wide));
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    // The folder itself is a link: remove the link and leave its target alone.
    return RemoveLink(wide, attributes);
  }
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  AgeWindow window{Ticks(now), minimum_age_seconds * 10000000ull,
                   maximum_age_seconds * 10000000ull};  // products wrap, as intended
  bool empty = false;
  if (!Prune(wide, window, empty))
    return false;
  return !empty || RemoveDirectoryW(ApiText(wide));
}

namespace {

std::uint64_t SizeOf(const std::u16string& path) {
  WIN32_FILE_ATTRIBUTE_DATA info{};
  if (!GetFileAttributesExW(ApiText(path), GetFileExInfoStandard, &info))
    return 0;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return 0;  // what a link points at is not part of this tree
  if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    HANDLE file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
      return 0;
    LARGE_INTEGER size{};
    BOOL ok = GetFileSizeEx(file, &size);
    CloseHandle(file);
    return ok ? static_cast<std::uint64_t>(size.QuadPart) : 0;
  }
  std::uint64_t total = 0;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(ApiText(path + u"\\*"), &data);
  if (find == INVALID_HANDLE_VALUE)
    return 0;
  do {
    if (!IsDots(data))
      total += SizeOf(path + u"\\" + FromApi(data.cFileName));
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return total;
}

}  // namespace

std::uint64_t WindowsFileManager::GetSize(const OwnedString& path) {
  std::u16string wide = Utf8ToWide(path.view());
  return wide.empty() ? 0 : SizeOf(wide);
}

}  // namespace SASM
