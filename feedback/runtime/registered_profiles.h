// The user profiles the machine registers: every subkey of
// HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\ProfileList with a ProfileImagePath,
// expanded. This is how "every profile on the machine" is found, wherever a profile lives
// (a profile moved to another drive, or named unlike its user, is found too).
#pragma once

#include <string>
#include <vector>

// The profile folders of the machine's user accounts (UTF-16, no trailing backslash). The
// system's own profiles (LocalSystem, LocalService, NetworkService: SIDs S-1-5-18 to -20) are
// left out, and so is any empty or relative path: nothing is ever built on an empty profile.
std::vector<std::u16string> RegisteredProfileFolders();
