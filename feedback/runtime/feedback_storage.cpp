#include "feedback/runtime/feedback_storage.h"

#include <functional>

#include "common/api_text.h"
#include "common/file_manager.h"
#include "common/wide_text.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/port_file.h"
#include "feedback/runtime/registered_profiles.h"
#include "platform/windows.h"

namespace {

constexpr std::uint64_t kTicksPerDay = 864000000000ull;
constexpr std::uint64_t kSevenDays = 6048000000000ull;

std::uint64_t Ticks(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsDots(const std::u16string& name) {
  return name == u"." || name == u"..";
}

// Calls `visit` for every entry of `folder` but "." and "..".
void Enumerate(const std::u16string& folder,
               const std::function<void(const WIN32_FIND_DATAW&, const std::u16string&)>& visit) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(ApiText(folder + u"\\*"), &data);
  if (find == INVALID_HANDLE_VALUE)
    return;
  do {
    std::u16string name = FromApi(data.cFileName);
    if (!IsDots(name))
      visit(data, name);
  } while (FindNextFileW(find, &data));
  FindClose(find);
}

// The wide form of a folder of the tree, or empty when it is missing, unsafe or too long for
// the enumeration buffers.
std::u16string GuardedFolder(const std::string& narrow) {
  std::u16string wide;
  if (narrow.empty() || PathCrossesLink(narrow) || !Utf8ToWide(narrow, wide))
    return {};
  DWORD attributes = GetFileAttributesW(ApiText(wide));
  // INVALID_FILE_ATTRIBUTES carries the reparse bit too, so a missing folder stops here.
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return {};
  return wide.size() >= 257 ? std::u16string() : wide;
}

void RemoveOldSummaryFiles() {
  std::u16string folder = GuardedFolder(GetPlayerDataFolder("FeedbackData"));
  if (folder.empty())
    return;
  FILETIME now_time{};
  GetSystemTimeAsFileTime(&now_time);
  std::uint64_t now = Ticks(now_time);
  Enumerate(folder, [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || folder.size() + name.size() >= 258)
      return;
    std::uint64_t creation = Ticks(data.ftCreationTime);
    std::uint64_t day_start = creation - creation % kTicksPerDay;
    if (now - day_start > kSevenDays)
      (void)DeleteFileW(ApiText(folder + u"\\" + name));
  });
}

void RemoveEmptyPastFolders() {
  std::u16string folder = GuardedFolder(GetPlayerDataFolder("FeedbackData\\Intermediate"));
  if (folder.empty())
    return;
  std::u16string today = Utf8ToWide(FormatNow("%d-%m-%Y"));
  Enumerate(folder, [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == today ||
        folder.size() + name.size() >= 258)
      return;
    std::u16string path = folder + u"\\" + name;
    // A link in place of a dated folder goes as a link; its target is never looked into.
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        PathIsDirectoryEmptyW(ApiText(path)))
      (void)RemoveDirectoryW(ApiText(path));
  });
}

// Deletes FeedbackData and the port file of one player data folder, without following a link
// that lies between `base` and the folder.
void DeleteTreeBelow(const std::string& base, const std::string& player_folder) {
  if (CrossesLinkFrom(base, player_folder))
    return;
  SASM::WindowsFileManager file_manager;
  std::string tree = JoinPath(player_folder, "FeedbackData");
  std::u16string wide_tree;
  if (Utf8ToWide(tree, wide_tree) &&
      GetFileAttributesW(ApiText(wide_tree)) != INVALID_FILE_ATTRIBUTES) {
    // Every file whatever its time stamp: the age rule keeps a file stamped with the present
    // instant (or ahead of it), which a wipe must not.
    (void)file_manager.DeleteFilesByAge(OwnedString(tree), 0, ~0ull);
    (void)file_manager.DeleteTree(OwnedString(tree));
  }
  std::u16string port;
  if (Utf8ToWide(JoinPath(player_folder, ".feedback.cfg"), port))
    (void)DeleteFileW(ApiText(port));
}

// The feedback data of one profile folder, in every application-data layout.
void DeleteFeedbackDataOfProfile(const std::u16string& wide_profile) {
  std::string profile;
  if (!WideToUtf8(wide_profile, profile))
    return;
  for (const char* layout : {"Application Data", "AppData\\Local", "AppData\\Roaming"})
    DeleteTreeBelow(profile, JoinPath(JoinPath(profile, layout), "Quillmark\\Glint Player"));
}

}  // namespace

std::string GetTodayIntermediateFolder() {
  std::string intermediate = GetPlayerDataFolder("FeedbackData\\Intermediate");
  if (intermediate.empty() || PathCrossesLink(intermediate))
    return {};
  std::string day = FormatNow("%d-%m-%Y");
  SASM::WindowsFileManager file_manager;
  (void)file_manager.CreateFolder(OwnedString(intermediate), OwnedString(day));
  std::string folder = intermediate + "\\" + day;
  return PathCrossesLink(folder) ? std::string() : folder;
}

std::vector<std::string> ListIntermediateFiles(const std::string& intermediate_folder) {
  CleanUpFeedbackData();
  std::vector<std::string> files;
  std::u16string folder;
  if (PathCrossesLink(intermediate_folder) || !Utf8ToWide(intermediate_folder, folder))
    return files;
  std::u16string today = Utf8ToWide(FormatNow("%d-%m-%Y"));
  Enumerate(folder, [&](const WIN32_FIND_DATAW& day, const std::u16string& day_name) {
    if (!(day.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (day.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || day_name == today)
      return;
    std::u16string day_folder = folder + u"\\" + day_name;
    Enumerate(day_folder, [&](const WIN32_FIND_DATAW& file, const std::u16string& file_name) {
      if (file.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return;
      std::string path;
      if (WideToUtf8(day_folder + u"\\" + file_name, path))
        files.push_back(path);
    });
  });
  return files;
}

void CleanUpFeedbackData() {
  RemoveOldSummaryFiles();
  RemoveEmptyPastFolders();
}

void DeleteAllFeedbackData() {
  std::string profile = GetUserProfileFolder();
  if (!profile.empty())
    DeleteTreeBelow(profile, GetPlayerDataFolder(""));
}

void DeleteFeedbackDataOfEveryProfile() {
  std::vector<std::u16string> roots;
  for (const char16_t* root : {u"C:\\Users", u"C:\\Documents and Settings"})
    roots.push_back(root);
  std::u16string profile_of_user = Utf8ToWide(GetUserProfileFolder());
  std::size_t slash = profile_of_user.rfind(u'\\');
  if (slash != std::u16string::npos)
    roots.push_back(profile_of_user.substr(0, slash));
  for (const auto& root : roots) {
    Enumerate(root, [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
      if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
          (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return;
      DeleteFeedbackDataOfProfile(root + u"\\" + name);
    });
  }
  // Every profile the machine registers, wherever it lives (not only below the usual parents).
  for (const auto& profile : RegisteredProfileFolders())
    DeleteFeedbackDataOfProfile(profile);
}

std::vector<std::string> ListDailySummaryFiles() {
  std::vector<std::string> names;
  std::string narrow = GetPlayerDataFolder("FeedbackData");
  std::u16string folder;
  if (narrow.empty() || PathCrossesLink(narrow) || !Utf8ToWide(narrow, folder))
    return names;
  Enumerate(folder, [&](const WIN32_FIND_DATAW&, const std::u16string& wide_name) {
    std::string name;
    if (WideToUtf8(wide_name, name) && name.size() >= 12 &&
        name.compare(0, 12, "FeedbackData") == 0)
      names.push_back(name);
  });
  return names;
}
