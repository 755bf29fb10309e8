// The installed player editions as the player's installers record them in the registry
// (HKLM\Software\Quillmark\GlintPlayer<Edition> and ...<Edition>ReleaseType), and the decisions
// taken from them: is an edition installed, which version, which channel, does it need an
// update, does a patch fit its files. Every registry failure degrades to a default (not
// installed, 0.0.0.0, release channel, not MSI, empty path); nothing here fails loudly.
#pragma once

#include <string>

#include "update/engine/edition_update_info.h"

enum class RegistryView { k32Bit, k64Bit };

// The installed version; 0.0.0.0 when the edition is not installed, its "Version" is
// unreadable or has a fifth part, or it is a debugger build ("isScriptDebugger" non-zero).
PlayerVersion ReadInstalledVersion(const EditionUpdateInfo& record);
// The edition's key opens in the 32-bit view.
bool IsEditionInstalled(const EditionUpdateInfo& record);
// False only when the release-type key's "Release" reads as a 4-byte 0 (the beta channel).
bool IsReleaseChannel(PlayerEdition edition);
// The edition is out of date and may be updated silently (logs 1632), or is out of date but
// below `minVer` (logs 1633, false). ActiveX on Windows 8 and later never needs an update.
bool NeedsUpdate(const EditionUpdateInfo& record);
// Recomputes `patchApplicable` from the installed player files' SHA-256: the 32-bit file must
// match `hash32`, and on 64-bit Windows the 64-bit file must also match `hash64`. MSI installs
// never take a patch.
void UpdatePatchApplicable(EditionUpdateInfo& record);
// "PlayerPath" of the edition in the given view; true whenever the key opened (the path is then
// empty when the value could not be read).
bool ReadPlayerPath(const EditionUpdateInfo& record, RegistryView view, std::u16string& path);
bool IsMsiInstall(const EditionUpdateInfo& record);
// SHA-256 of a file as 64 lowercase hexadecimal characters, or empty after logging the
// verifier's failure code and the system error number at warning level. `bypass` turns WOW64
// file-system redirection off around the file's opening (the 64-bit player file).
std::string HashPlayerFile(const std::u16string& path, bool bypass);
