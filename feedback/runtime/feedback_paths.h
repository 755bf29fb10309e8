// Paths of the feedback service: the logged-on user's profile, the player data folder inside it,
// the folder chain of the feedback files, and the text conversions every feedback path goes
// through (UTF-8 inside the service, UTF-16 at each system call).
//
// One data location per service run: the profile and its application-data layout are decided
// together when the profile is first found, and every later path of the run (port file,
// receiver, processing, retention, deletion) uses that decision, so a change of the policy file
// or a moment in which it cannot be read never splits one run's data over two folders.
#pragma once

#include <string>
#include <string_view>

// UTF-8 to UTF-16 with the system conversion; false when it fails (output then unchanged).
[[nodiscard]] bool Utf8ToWide(std::string_view narrow, std::u16string& wide);

// first + "\" + second, with one trailing backslash of each part removed first; an empty part
// gives the other.
std::string JoinPath(std::string_view first, std::string_view second);

// The profile folder of the first explorer.exe in the process snapshot (exact, case-sensitive
// name) whose token yields one, as UTF-8; found once per process. Empty while nobody is logged on.
std::string GetUserProfileFolder();

// The application-data layout below the profile: "Application Data" on Windows XP,
// "AppData\Local" when the policy file sets "EnableLocalAppData", else "AppData\Roaming".
// Decided afresh on every call; the run keeps the answer it got when the profile was found.
std::string ChooseAppDataRoot();

// profile\<app-data root>\Quillmark\Glint Player for any profile folder, with the layout decided
// now: the one rule for where a user's player data lives, which tools that look at another
// user's files (glint-player, glint-machine status) follow too.
std::string PlayerDataFolderOf(std::string_view profile);

// profile\<app-data root>\Quillmark\Glint Player[\relative]; empty while no profile is known,
// so that no path is ever built on an empty profile.
std::string GetPlayerDataFolder(std::string_view relative);

// Creates Quillmark, Glint Player, FeedbackData and Intermediate below the app-data root. False
// without a profile, when a folder cannot be created, or when a link or junction lies anywhere
// on the way below the profile (the service runs as LocalSystem and never writes through one).
[[nodiscard]] bool CreateFeedbackFolders();

// True when `path` (UTF-8, at or below the profile folder) exists only through a symbolic link
// or junction somewhere between the profile folder and itself, the profile folder included.
bool PathCrossesLink(std::string_view path);
// The same test below any `base` folder (`base` itself included); true when `path` is not below
// `base`.
bool CrossesLinkFrom(std::string_view base, std::string_view path);

// Forgets the found profile and its layout (tests that log users on and off in one process).
void ResetUserProfileForTesting();
