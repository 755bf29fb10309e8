#include "feedback/runtime/feedback_storage.h"

#include <functional>
#include <memory>
#include <mutex>

#include "common/api_text.h"
#include "common/held_entry.h"
#include "common/wide_text.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/held_path.h"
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

// The folder held from the profile down, or null when it is missing, reached through a link, or
// too long for the enumeration buffers.
std::unique_ptr<HeldPath> HoldTreeFolder(const std::string& narrow) {
  std::unique_ptr<HeldPath> held = HeldPath::HoldInProfile(narrow);
  if (held && held->wide_path().size() >= 257)
    held.reset();
  return held;
}

void RemoveOldSummaryFiles() {
  std::unique_ptr<HeldPath> folder = HoldTreeFolder(GetPlayerDataFolder("FeedbackData"));
  if (!folder)
    return;
  FILETIME now_time{};
  GetSystemTimeAsFileTime(&now_time);
  std::uint64_t now = Ticks(now_time);
  Enumerate(folder->wide_path(), [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        folder->wide_path().size() + name.size() >= 258)
      return;
    std::uint64_t creation = Ticks(data.ftCreationTime);
    std::uint64_t day_start = creation - creation % kTicksPerDay;
    // A name of the held folder: a link standing there goes as a link. A summary created after
    // now (the clock was set back) is new, not old: an unsigned difference would wrap.
    if (now > day_start && now - day_start > kSevenDays)
      (void)DeleteHeldEntry(folder->Child(name));
  });
}

void RemoveEmptyPastFolders() {
  std::unique_ptr<HeldPath> folder =
      HoldTreeFolder(GetPlayerDataFolder("FeedbackData\\Intermediate"));
  if (!folder)
    return;
  std::u16string today = Utf8ToWide(FormatNow("%d-%m-%Y"));
  Enumerate(folder->wide_path(), [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
    if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || name == today ||
        folder->wide_path().size() + name.size() >= 258)
      return;
    // Removes an empty folder, or a link in place of one as a link; a folder with anything in
    // it stays. Asking first whether it is empty would look through a link.
    (void)DeleteHeldEntry(folder->Child(name), EntryKind::kFolder);
  });
}

void RemoveEntriesOf(const std::string& base, const HeldPath& folder);

// Removes one entry of a held folder: a link or file as a name, a folder after its contents
// (entered only once held and checked, so a link swapped in is never entered).
void RemoveChild(const std::string& base,
                 const HeldPath& parent,
                 const std::u16string& name,
                 DWORD attributes) {
  std::u16string child = parent.Child(name);
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    (void)DeleteHeldEntry(child);
    return;
  }
  std::string narrow;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && WideToUtf8(child, narrow)) {
    // Released before the folder is removed: a folder we hold ourselves cannot go.
    if (std::unique_ptr<HeldPath> held = HeldPath::Hold(base, narrow, false))
      RemoveEntriesOf(base, *held);
  }
  (void)DeleteHeldEntry(child, EntryKind::kFolder);
}

void RemoveEntriesOf(const std::string& base, const HeldPath& folder) {
  std::vector<std::pair<std::u16string, DWORD>> entries;
  Enumerate(folder.wide_path(), [&](const WIN32_FIND_DATAW& data, const std::u16string& name) {
    entries.emplace_back(name, data.dwFileAttributes);
  });
  for (const auto& [name, attributes] : entries)
    RemoveChild(base, folder, name, attributes);
}

// Deletes FeedbackData and the port file of one player data folder, every file whatever its
// time stamp, without following a link anywhere from `base` down.
void DeleteTreeBelow(const std::string& base, const std::string& player_folder) {
  std::unique_ptr<HeldPath> held = HeldPath::Hold(base, player_folder, false);
  if (!held)
    return;
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(ApiText(held->Child(u"FeedbackData")), GetFileExInfoStandard, &data))
    RemoveChild(base, *held, u"FeedbackData", data.dwFileAttributes);
  (void)DeleteHeldEntry(held->Child(u".feedback.cfg"));
}

// Today's folder, held by the receiver's thread from the first file of the day until the date
// changes or the data is deleted, so that every intermediate file is created in the folder
// that was checked.
struct TodayFolder {
  std::mutex mutex;
  std::unique_ptr<HeldPath> held;
};

TodayFolder& Today() {
  static auto* today = new TodayFolder();  // used until the process ends
  return *today;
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
  if (intermediate.empty())
    return {};
  std::string folder = intermediate + "\\" + FormatNow("%d-%m-%Y");
  TodayFolder& today = Today();
  std::lock_guard lock(today.mutex);
  if (!today.held || today.held->path() != folder) {
    today.held.reset();
    today.held = HeldPath::HoldInProfile(folder, true);
  }
  return today.held ? folder : std::string();
}

void ReleaseTodayIntermediateFolder() {
  TodayFolder& today = Today();
  std::lock_guard lock(today.mutex);
  today.held.reset();
}

std::vector<std::string> ListIntermediateFiles(const std::string& intermediate_folder) {
  CleanUpFeedbackData();
  std::vector<std::string> files;
  std::unique_ptr<HeldPath> folder = HeldPath::HoldInProfile(intermediate_folder);
  if (!folder)
    return files;
  std::u16string today = Utf8ToWide(FormatNow("%d-%m-%Y"));
  Enumerate(folder->wide_path(), [&](const WIN32_FIND_DATAW& day, const std::u16string& day_name) {
    std::string day_path;
    if (!(day.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (day.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) || day_name == today ||
        !WideToUtf8(folder->Child(day_name), day_path))
      return;
    // Listed only once held: a link swapped in for the day folder is never looked into.
    std::unique_ptr<HeldPath> day_folder = HeldPath::HoldInProfile(day_path);
    if (!day_folder)
      return;
    Enumerate(day_folder->wide_path(), [&](const WIN32_FIND_DATAW& file,
                                           const std::u16string& file_name) {
      if (file.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
        return;
      std::string path;
      if (WideToUtf8(day_folder->Child(file_name), path))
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
  // Our own hold on today's folder would keep it from being removed on Windows.
  ReleaseTodayIntermediateFolder();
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
  std::unique_ptr<HeldPath> folder = HeldPath::HoldInProfile(GetPlayerDataFolder("FeedbackData"));
  if (!folder)
    return names;
  Enumerate(folder->wide_path(), [&](const WIN32_FIND_DATAW&, const std::u16string& wide_name) {
    std::string name;
    if (WideToUtf8(wide_name, name) && name.size() >= 12 &&
        name.compare(0, 12, "FeedbackData") == 0)
      names.push_back(name);
  });
  return names;
}

std::shared_ptr<void> HoldFeedbackFolder(const std::string& folder) {
  return std::shared_ptr<void>(HeldPath::HoldInProfile(folder).release(),
                               [](void* held) { delete static_cast<HeldPath*>(held); });
}
