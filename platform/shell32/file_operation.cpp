// SHFileOperationW (FO_DELETE) and PathIsDirectoryEmptyW, built on the kernel32 file calls so
// that share modes, read-only files and links behave as they do for every other deletion.
#include <dirent.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/sessions.h"
#include "platform/shell32/shell32.h"

namespace {

// Restores the thread's last error when the shell call returns: its result is its report.
class KeepLastError {
 public:
  KeepLastError() : saved_(GetLastError()) {}
  ~KeepLastError() { SetLastError(saved_); }

 private:
  DWORD saved_;
};

std::vector<std::u16string> SourceList(LPCWSTR from) {
  std::vector<std::u16string> sources;
  for (const WCHAR* p = from; p != nullptr && *p != 0;) {
    std::u16string item(p);
    p += item.size() + 1;
    sources.push_back(std::move(item));
  }
  return sources;
}

// 0 when the source exists; the shell's code for a missing one otherwise.
int CheckSource(const std::u16string& source) {
  if (GetFileAttributesW(source.c_str()) != INVALID_FILE_ATTRIBUTES)
    return 0;
  DWORD error = GetLastError();
  if (glint::machine::ProfileIsPreVista())
    return DE_ERROR_XP_MISSING;
  return error == ERROR_FILE_NOT_FOUND ? static_cast<int>(ERROR_FILE_NOT_FOUND) : DE_INVALIDFILES;
}

int DeleteEntry(const std::u16string& path, DWORD attributes);

// Empties a real folder (never a link) and removes it.
int DeleteFolder(const std::u16string& folder) {
  WIN32_FIND_DATAW data;
  std::u16string pattern = folder + u"\\*";
  HANDLE find = FindFirstFileW(pattern.c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    int result = 0;
    do {
      std::u16string name(data.cFileName);
      if (name == u"." || name == u"..")
        continue;
      result = DeleteEntry(folder + u"\\" + name, data.dwFileAttributes);
    } while (result == 0 && FindNextFileW(find, &data));
    FindClose(find);
    if (result != 0)
      return result;
  }
  return RemoveDirectoryW(folder.c_str()) ? 0 : static_cast<int>(GetLastError());
}

int DeleteEntry(const std::u16string& path, DWORD attributes) {
  bool is_folder = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    // A link goes away as a link, whatever it points at.
    BOOL removed = is_folder ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    return removed ? 0 : static_cast<int>(GetLastError());
  }
  if (is_folder)
    return DeleteFolder(path);
  return DeleteFileW(path.c_str()) ? 0 : static_cast<int>(GetLastError());
}

}  // namespace

int SHFileOperationW(SHFILEOPSTRUCTW* operation) {
  KeepLastError keep;
  if (auto fault = glint::machine::CheckFault("SHFileOperationW", std::string_view()))
    return static_cast<int>(*fault);
  if (operation == nullptr || operation->wFunc != FO_DELETE)
    return ERROR_INVALID_PARAMETER;
  operation->fAnyOperationsAborted = FALSE;
  std::vector<std::u16string> sources = SourceList(operation->pFrom);
  if (sources.empty())
    return ERROR_INVALID_PARAMETER;
  for (const auto& source : sources) {
    if (int missing = CheckSource(source))
      return missing;
  }
  for (const auto& source : sources) {
    DWORD attributes = GetFileAttributesW(source.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
      continue;  // gone since the check: nothing left to delete
    if (int result = DeleteEntry(source, attributes))
      return result;
  }
  return 0;
}

BOOL PathIsDirectoryEmptyW(LPCWSTR path) {
  KeepLastError keep;
  if (path == nullptr)
    return FALSE;
  auto host = glint::platform::ResolveForFileCall(path);
  if (!host)
    return FALSE;
  DIR* dir = ::opendir(host->c_str());
  if (dir == nullptr)
    return FALSE;
  bool empty = true;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty ? TRUE : FALSE;
}
