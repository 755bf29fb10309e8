/*
 * Opens, reads, writes and lists files through Win32 calls on UTF-16 paths. Reading turns a path
 * into a checked handle, compares the size with the caller's limit, and only then takes the
 * contents in pieces. Writing clears the name, creates the file anew, and counts as done once the
 * bytes are flushed. Handles returned raw belong to the caller, who can leave closing them to
 * ScopedHandle.
 */
#include "feedback/analytics/analytics_files.h"

#include "common/api_text.h"
#include "common/held_entry.h"
#include "common/wide_text.h"

namespace analytics_files {

void ScopedHandle::Close() {
  if (!valid())
    return;
  CloseHandle(handle_);
  // Marks the wrapper empty, so the destructor does nothing after an explicit Close.
  handle_ = INVALID_HANDLE_VALUE;
}

std::u16string Wide(std::string_view utf8) {
  return Utf8ToWide(utf8);
}

std::u16string JoinWide(const std::u16string& folder, std::u16string_view name) {
  // An empty folder gets no separator, so the result is then the bare name.
  std::u16string path = folder;
  if (!path.empty() && path.back() != u'\\')
    path += u'\\';
  path += name;
  return path;
}

bool IsPlainSingleFile(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  // A failed query counts as not plain.
  return GetFileInformationByHandle(handle, &info) &&
         (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
         info.nNumberOfLinks == 1;
}

HANDLE OpenForReading(const std::u16string& path, DWORD extra_access) {
  HANDLE handle = CreateFileW(ApiText(path), GENERIC_READ | extra_access, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (handle == INVALID_HANDLE_VALUE || IsPlainSingleFile(handle))
    return handle;
  CloseHandle(handle);
  // Set after CloseHandle, which could itself change the last error.
  SetLastError(ERROR_ACCESS_DENIED);
  return INVALID_HANDLE_VALUE;
}

bool ReadWholeFile(const std::u16string& path, std::uint64_t max_size, std::string& content) {
  ScopedHandle file(OpenForReading(path));
  LARGE_INTEGER size{};
  if (!file.valid() || !GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > max_size)
    return false;
  // Reached only once the size is within the limit, so an oversized file costs no memory and
  // leaves `content` untouched.
  content.clear();
  content.reserve(static_cast<std::size_t>(size.QuadPart));
  return ReadInPieces(file.get(), static_cast<std::uint64_t>(size.QuadPart),
                      [&](const char* bytes, DWORD n) { content.append(bytes, n); });
}

bool WriteAll(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    // The 1 MiB cap keeps the length within a DWORD: 2.5 MiB goes out as 1, 1 and 0.5.
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), piece, &written, nullptr) || written == 0)
      return false;
    bytes.remove_prefix(written);
  }
  return true;
}

HANDLE CreateNewFile(const std::u16string& path) {
  (void)DeleteHeldEntry(path);
  // If the deletion failed, CREATE_NEW fails too, so its result can be ignored.
  return CreateFileW(ApiText(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool WriteNewFile(const std::u16string& path, std::string_view content) {
  ScopedHandle file(CreateNewFile(path));
  return file.valid() && WriteAll(file.get(), content) && FlushFileBuffers(file.get());
}

std::vector<std::u16string> FindFiles(const std::u16string& folder, std::u16string_view prefix) {
  std::vector<std::u16string> names;
  WIN32_FIND_DATAW data{};
  std::u16string pattern = JoinWide(folder, prefix);
  pattern += u'*';
  HANDLE find = FindFirstFileW(ApiText(pattern), &data);
  if (find == INVALID_HANDLE_VALUE)
    return names;
  do {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      std::u16string name = FromApi(data.cFileName);
      // The system's match ignores case and may hit short 8.3 names, so the prefix is compared
      // again exactly.
      if (name.compare(0, prefix.size(), prefix) == 0)
        names.push_back(std::move(name));
    }
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return names;
}

}  // namespace analytics_files
