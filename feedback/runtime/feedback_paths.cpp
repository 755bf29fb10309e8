/*
 * Finds the logged-on user's profile through the explorer.exe processes and builds the feedback
 * paths below it. The first successful GetUserProfileFolder fills a process-wide cache with the
 * profile and its application-data layout. GetPlayerDataFolder and CreateFeedbackFolders call it
 * before they read that layout, because the layout is blank until then. The link checks walk a
 * path one folder at a time, converting each prefix to UTF-16 for the system call.
 */
#include "feedback/runtime/feedback_paths.h"

#include "common/api_text.h"
#include "common/file_manager.h"
#include "common/wide_text.h"
#include "feedback/runtime/held_path.h"
#include "feedback/runtime/system_description.h"
#include "platform/windows.h"

namespace {

struct ProfileCache {
  std::u16string wide;
  std::string narrow;
  std::string app_data_root;  // decided when `narrow` was filled
};

// Filled once on the service-main thread before any worker starts; later only read.
ProfileCache& Cache() {
  static auto* cache = new ProfileCache();
  return *cache;
}

std::string StripOneBackslash(std::string_view part) {
  if (!part.empty() && part.back() == '\\')
    part.remove_suffix(1);
  return std::string(part);
}

// Looks at each explorer.exe of the snapshot as its own user, on this thread.
void SearchExplorers(std::u16string& found) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE)
    return;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (FromApi(entry.szExeFile) != u"explorer.exe")
      continue;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, entry.th32ProcessID);
    if (process == nullptr)
      continue;
    HANDLE token = nullptr;
    if (OpenProcessToken(process, TOKEN_ALL_ACCESS, &token)) {
      // The thread keeps the impersonated identity after the token is closed, until RevertToSelf
      // below the loop. Once a profile is found, later tokens are not asked for theirs.
      if (ImpersonateLoggedOnUser(token) && found.empty()) {
        WCHAR path[MAX_PATH] = {};
        if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PROFILE, token, SHGFP_TYPE_CURRENT, path)))
          found = FromApi(path);
      }
      CloseHandle(token);
    }
    CloseHandle(process);
  }
  CloseHandle(snapshot);
  (void)RevertToSelf();
}

}  // namespace

bool Utf8ToWide(std::string_view narrow, std::u16string& wide) {
  // MultiByteToWideChar reports a zero length as an error, so empty text is answered here as a
  // success.
  if (narrow.empty()) {
    wide.clear();
    return true;
  }
  // The first call only measures. The explicit size means no terminator is counted, and with flags
  // of 0 malformed UTF-8 does not by itself make the call fail.
  int length =
      MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
  if (length <= 0)
    return false;
  std::u16string converted(static_cast<std::size_t>(length), u'\0');
  if (MultiByteToWideChar(CP_UTF8, 0, narrow.data(), static_cast<int>(narrow.size()),
                          ApiBuffer(converted), length) != length)
    return false;
  wide = std::move(converted);
  return true;
}

std::string JoinPath(std::string_view first, std::string_view second) {
  std::string a = StripOneBackslash(first);
  std::string b = StripOneBackslash(second);
  if (a.empty())
    return b;
  if (b.empty())
    return a;
  return a + "\\" + b;
}

std::string ChooseAppDataRoot() {
  if (IsWindowsXP())
    return "Application Data";
  SASM::WindowsFileManager file_manager;
  return file_manager.enable_local_app_data() ? "AppData\\Local" : "AppData\\Roaming";
}

std::string GetUserProfileFolder() {
  ProfileCache& cache = Cache();
  // Only a success is remembered: while `narrow` is empty, each call searches again.
  if (!cache.narrow.empty())
    return cache.narrow;
  SearchExplorers(cache.wide);
  std::string narrow;
  if (!cache.wide.empty() && WideToUtf8(cache.wide, narrow)) {
    // The layout is set before `narrow`, so a non-empty `narrow` implies a decided layout.
    cache.app_data_root = ChooseAppDataRoot();
    cache.narrow = narrow;
  }
  return cache.narrow;
}

std::string PlayerDataFolderOf(std::string_view profile) {
  return std::string(profile) + "\\" + ChooseAppDataRoot() + "\\Quillmark\\Glint Player";
}

std::string GetPlayerDataFolder(std::string_view relative) {
  std::string profile = GetUserProfileFolder();
  if (profile.empty())
    return {};
  // Uses the cached layout, whereas PlayerDataFolderOf decides it afresh and may differ after a
  // policy change.
  std::string folder = profile + "\\" + Cache().app_data_root + "\\Quillmark\\Glint Player";
  if (!relative.empty())
    folder += "\\" + std::string(relative);
  return folder;
}

bool CrossesLinkFrom(std::string_view base, std::string_view path) {
  if (base.empty() || path.substr(0, base.size()) != base)
    return true;  // not below the base: treat as unsafe
  // With base C:\Users\Ann and path C:\Users\Ann\AppData\Local, `end` takes the values 12, 20 and
  // 26, so the base, AppData and Local are each tested.
  for (std::size_t end = base.size();;) {
    std::u16string wide;
    if (!Utf8ToWide(path.substr(0, end), wide))
      return true;
    DWORD attributes = GetFileAttributesW(ApiText(wide));
    // A prefix whose attributes cannot be read, such as a missing folder, does not count as a
    // link, and the walk goes on.
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
      return true;
    if (end >= path.size())
      return false;
    // Starting at end + 1 skips the backslash at `end`, which would otherwise be found again
    // without progress.
    end = path.find('\\', end + 1);
    if (end == std::string_view::npos)
      end = path.size();
  }
}

bool PathCrossesLink(std::string_view path) {
  return CrossesLinkFrom(GetUserProfileFolder(), path);
}

bool CreateFeedbackFolders() {
  std::string profile = GetUserProfileFolder();
  if (profile.empty())
    return false;
  // Each folder is created inside its parent while the parent is held, and checked before the
  // next one is made in it (held_path.h).
  return HeldPath::Hold(
             profile,
             JoinPath(profile, Cache().app_data_root +
                                   "\\Quillmark\\Glint Player\\FeedbackData\\Intermediate"),
             true) != nullptr;
}

void ResetUserProfileForTesting() {
  Cache() = ProfileCache();
}
