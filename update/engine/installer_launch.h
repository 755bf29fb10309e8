// Starting the verified installer for one edition, without waiting for it.
#pragma once

#include <string>

#include "update/engine/edition_update_info.h"

// Downloads, verifies and writes the installer, then starts it with "-install -iv 11" for a
// patch or "-install -iv 9" for a full install. True when the installer process exists.
[[nodiscard]] bool InstallEdition(const EditionUpdateInfo& record);
// Starts GlintPlayerInstaller.exe of the current directory with the command line unchanged.
[[nodiscard]] bool LaunchInstaller(std::u16string command_line);
