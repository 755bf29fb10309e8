#include "common/held_entry.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/api_text.h"

namespace {

// Whatever stands at the name, opened as itself and shared with every other handle, so that
// the open only fails where a delete by name would (a handle that refuses to share delete).
HANDLE OpenEntryForDelete(const std::u16string& path) {
  return CreateFileW(ApiText(path), DELETE | FILE_READ_ATTRIBUTES,
                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// The error a delete or rename by name gives for an entry of the wrong kind, or
// ERROR_SUCCESS when the handle shows the kind asked for.
DWORD KindError(HANDLE handle, EntryKind kind) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info))
    return GetLastError();
  const bool link = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  const bool folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  if (kind == EntryKind::kFile)
    return folder && !link ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
  return folder || link ? ERROR_SUCCESS : ERROR_DIRECTORY;
}

// Opens, checks and acts, keeping the error of the step that failed across the close.
template <typename Act>
bool ActOnEntry(const std::u16string& path, EntryKind kind, Act act) {
  HANDLE handle = OpenEntryForDelete(path);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  DWORD error = KindError(handle, kind);
  bool done = error == ERROR_SUCCESS && act(handle);
  if (error == ERROR_SUCCESS && !done)
    error = GetLastError();
  CloseHandle(handle);  // a delete-pending entry goes here
  SetLastError(done ? ERROR_SUCCESS : error);
  return done;
}

}  // namespace

bool DeleteThroughHandle(HANDLE handle) {
  FILE_DISPOSITION_INFO info{};
  info.DeleteFile = TRUE;
  return SetFileInformationByHandle(handle, FileDispositionInfo, &info, sizeof(info)) != FALSE;
}

bool RenameThroughHandle(HANDLE handle, const std::u16string& to, bool replace) {
  // The name follows the fixed part of the structure; 8-byte units keep it aligned.
  const std::size_t name_bytes = to.size() * sizeof(WCHAR);
  const std::size_t size = offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(WCHAR);
  std::vector<std::uint64_t> buffer((size + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(reinterpret_cast<std::byte*>(info) + offsetof(FILE_RENAME_INFO, FileName), to.data(),
              name_bytes);
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(size)) !=
         FALSE;
}

bool DeleteHeldEntry(const std::u16string& path, EntryKind kind) {
  return ActOnEntry(path, kind, [](HANDLE handle) { return DeleteThroughHandle(handle); });
}

bool RenameHeldEntry(const std::u16string& from, const std::u16string& to, bool replace) {
  return ActOnEntry(from, EntryKind::kFile,
                    [&](HANDLE handle) { return RenameThroughHandle(handle, to, replace); });
}
