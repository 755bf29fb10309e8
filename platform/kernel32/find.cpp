// FindFirstFileW / FindNextFileW / FindClose over a snapshot of the folder taken at the first
// call, in the name order NTFS gives (letter case ignored).
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/path_map.h"
#include "platform/text.h"

namespace {

using namespace glint::platform;

// Lists a folder through the Windows find calls. FindFirstFileW resolves the folder, reads and
// sorts its names, keeps those that match the pattern with their metadata, and stores them in a
// FindObject behind a new handle. FindNextFileW then only copies the next stored entry, so later
// changes in the folder do not show. The handle table owns the object until FindClose releases it.
class FindObject : public KernelObject {
 public:
  std::vector<WIN32_FIND_DATAW> entries;
  std::size_t next = 0;
};

// Windows wildcard match: '*' any run, '?' one character; letter case ignored.
bool WildcardMatch(std::u16string_view pattern, std::u16string_view name) {
  std::size_t p = 0, n = 0, star = std::u16string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      star = p++;
      mark = n;
    } else if (star != std::u16string_view::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*')
    ++p;
  // "*.*" matches names without a dot too, as on Windows.
  if (p + 2 == pattern.size() && pattern.substr(p) == u".*")
    return true;
  return p == pattern.size();
}

// Returns false when the entry cannot be examined, for instance because it vanished after the
// folder was read; callers then leave it out.
bool FillEntry(const std::filesystem::path& path, std::u16string name, WIN32_FIND_DATAW& data) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0)
    return false;
  bool is_link = S_ISLNK(info.st_mode);
  // Zeroing also supplies the terminator of cFileName, since the copy below writes none.
  std::memset(&data, 0, sizeof(data));
  struct stat target {};
  // A link to a folder shows as a folder with the reparse bit, as a junction does on Windows.
  bool link_to_folder = is_link && ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  // A link whose target is missing or is not a folder is described by its own lstat data.
  data.dwFileAttributes = ReadAttributes(path, link_to_folder ? target : info, is_link);
  data.ftCreationTime = FileTimeFromUnixNs(ReadCreationNs(path, info));
  data.ftLastAccessTime = FileTimeFromUnixNs(StatAtimeNs(info));
  data.ftLastWriteTime = FileTimeFromUnixNs(StatMtimeNs(info));
  // Folders and links report size 0. A file of 5 GiB (0x140000000) splits into high 1 and low
  // 0x40000000.
  std::uint64_t size = S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0;
  data.nFileSizeHigh = static_cast<DWORD>(size >> 32);
  data.nFileSizeLow = static_cast<DWORD>(size & 0xFFFFFFFF);
  if (name.size() >= MAX_PATH)
    name.resize(MAX_PATH - 1);
  std::memcpy(data.cFileName, name.data(), name.size() * sizeof(WCHAR));
  return true;
}

}  // namespace

HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data) {
  if (pattern == nullptr || data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  std::u16string full = FullPathOf(pattern);
  if (auto error = glint::machine::CheckFault("FindFirstFileW", full)) {
    SetLastError(*error);
    return INVALID_HANDLE_VALUE;
  }
  // "C:\dir\*" splits into folder "C:\dir" and pattern "*"; a path ending in a backslash leaves no
  // pattern and fails with 2.
  std::size_t slash = full.rfind(u'\\');
  std::u16string folder = full.substr(0, slash);
  std::u16string name_pattern = full.substr(slash + 1);
  if (name_pattern.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // A bare "C:" marks a drive root, which needs its backslash back before it is resolved.
  bool is_root = folder.size() == 2;
  auto host = ResolveForFileCall(is_root ? folder + u"\\" : folder);
  if (!host)
    return INVALID_HANDLE_VALUE;
  DIR* dir = ::opendir(host->c_str());
  if (dir == nullptr) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  std::vector<std::u16string> names;
  while (dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    // Dropped here because they are added ahead of the sorted names, and not at all for a root.
    if (name == "." || name == "..")
      continue;
    names.push_back(ToUtf16(name));
  }
  ::closedir(dir);
  // Upper case decides where '_' goes: "ab" comes before "a_b", because 'B' is below '_'.
  std::sort(names.begin(), names.end(), [](const std::u16string& a, const std::u16string& b) {
    return ToUpper(a) < ToUpper(b);
  });
  auto object = std::make_shared<FindObject>();
  if (!is_root) {
    for (const char16_t* dots : {u".", u".."}) {
      WIN32_FIND_DATAW entry;
      if (WildcardMatch(name_pattern, dots) && FillEntry(*host, dots, entry))
        object->entries.push_back(entry);
    }
  }
  for (const auto& name : names) {
    WIN32_FIND_DATAW entry;
    if (WildcardMatch(name_pattern, name) && FillEntry(*host / ToUtf8(name), name, entry))
      object->entries.push_back(entry);
  }
  if (object->entries.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  *data = object->entries[0];
  // Entry 0 has already been handed out through data.
  object->next = 1;
  return AllocateHandle(object);
}

BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data) {
  auto object = LookupHandleAs<FindObject>(find);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The position stays at the end, so further calls keep failing with 18.
  if (object->next >= object->entries.size()) {
    SetLastError(ERROR_NO_MORE_FILES);
    return FALSE;
  }
  *data = object->entries[object->next++];
  return TRUE;
}

BOOL FindClose(HANDLE find) {
  // The type check comes first so that a handle of another kind is refused and stays open.
  if (!LookupHandleAs<FindObject>(find) || !ReleaseHandle(find)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
