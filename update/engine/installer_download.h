// Fetching an edition's signed download and writing its verified content as the installer.
#pragma once

#include <string>
#include <vector>

#include "update/engine/edition_update_info.h"

inline constexpr const char16_t* kInstallerFileName = u"GlintPlayerInstaller.exe";

// Downloads the record's patch (when one applies) or full installer into a private folder,
// verifies the signed message and writes its content as GlintPlayerInstaller.exe in the current
// directory. Nothing is written under that name unless the signature check passed.
[[nodiscard]] bool DownloadInstaller(const EditionUpdateInfo& record);

// Reads a whole existing, non-empty file (opened sharing read access).
[[nodiscard]] bool ReadWholeFile(const std::u16string& path, std::vector<unsigned char>& bytes);
