/*
 * Builds the per-edition update record from the announced versions and this machine's registry.
 * CreateEditionUpdateInfo stores the announced values, reads the installed version and channel,
 * picks a folder word from them and hangs the installer and manifest paths on the resulting
 * basePath. SetPatchCandidate comes later, once a patch entry is known, and needs that basePath
 * already set.
 */
#include "update/engine/edition_update_info.h"

#include <new>

#include "common/wide_text.h"
#include "platform/allocation_faults.h"
#include "update/engine/installed_player.h"

namespace {

const char16_t* FullInstallerPiece(PlayerEdition edition) {
  switch (edition) {
    case PlayerEdition::kActiveX:
      return u"/install/install_all_win_ax_sgn.z";
    case PlayerEdition::kPlugin:
      return u"/install/install_all_win_pl_sgn.z";
    case PlayerEdition::kPepper:
      return u"/install/install_all_win_pep_sgn.z";
  }
  return u"";
}

// A value outside the enum gets the Pepper file, matching the fallback in EditionWord.
const char16_t* PatchFile(PlayerEdition edition) {
  switch (edition) {
    case PlayerEdition::kActiveX:
      return u"patch_all_win_ax_sgn.z";
    case PlayerEdition::kPlugin:
      return u"patch_all_win_pl_sgn.z";
    default:
      return u"patch_all_win_pep_sgn.z";
  }
}

// The record's paths are fixed-size fields of at most 259 characters; a longer one is cut
// there rather than overflowing.
std::u16string Bounded(std::u16string path) {
  if (path.size() > kMaxUrlPathLength)
    path.resize(kMaxUrlPathLength);
  return path;
}

// WideNumber is given an unsigned magnitude, so the sign is put back by hand: -5 becomes 5, then
// "-5".
std::u16string Decimal(std::int64_t value) {
  std::u16string text = WideNumber(static_cast<std::uint64_t>(value < 0 ? -value : value));
  return value < 0 ? u"-" + text : text;
}

// The folder word: the current major when the installed edition is two or more majors behind;
// the exact loud version when the installed one is that version; else the installed major.
std::u16string FolderWord(std::int32_t current_major,
                          const PlayerVersion& installed,
                          const PlayerVersion& loud) {
  // With current major 32, an installed 30.x gives "32", while 31.x goes on to the checks below.
  // Widening to 64 bits keeps the subtraction from overflowing on extreme majors.
  if (static_cast<std::int64_t>(current_major) - static_cast<std::int64_t>(installed.major) >= 2)
    return Decimal(current_major);
  if (CompareVersions(installed, loud) == 0 && installed.major > 0)
    return loud.text;
  return Decimal(installed.major);
}

}  // namespace

const char* EditionWord(PlayerEdition edition) {
  switch (edition) {
    case PlayerEdition::kActiveX:
      return "ActiveX";
    case PlayerEdition::kPlugin:
      return "Plugin";
    default:
      return "Pepper";
  }
}

std::unique_ptr<EditionUpdateInfo> CreateEditionUpdateInfo(PlayerEdition edition,
                                                           std::int32_t major,
                                                           std::int32_t majorBeta,
                                                           const PlayerVersion& loudVer,
                                                           const PlayerVersion& loudVerBeta) {
  if (glint::machine::AllocationFails("EditionUpdateInfo"))
    return nullptr;
  std::unique_ptr<EditionUpdateInfo> record(new (std::nothrow) EditionUpdateInfo());
  if (!record)
    return nullptr;
  record->edition = edition;
  record->major = major;
  record->majorBeta = majorBeta;
  record->loudVer = loudVer;
  record->loudVerBeta = loudVerBeta;
  // The edition has to be stored before this call, because it selects the registry key that is
  // read.
  PlayerVersion installed = ReadInstalledVersion(*record);
  bool release = IsReleaseChannel(edition);
  // The channel picks the major and the loud version together; mixing them would compare a beta
  // install against release numbers.
  std::int32_t current = release ? major : majorBeta;
  const PlayerVersion& loud = release ? loudVer : loudVerBeta;
  // A release install with folder word "32" gets "/pub/glintplayer/update/current/sau/32"; on the
  // beta channel "/beta" follows.
  record->basePath = Bounded(kUpdatePathPrefix + FolderWord(current, installed, loud) +
                             (release ? u"" : kBetaSuffix));
  record->installerPath = Bounded(record->basePath + FullInstallerPiece(edition));
  record->versionXmlPath = Bounded(record->basePath + kVersionXmlPiece);
  record->patchXmlPath = Bounded(record->basePath + kPatchXmlPiece);
  return record;
}

void SetPatchCandidate(EditionUpdateInfo& record,
                       const std::string& hash32,
                       const std::string& hash64,
                       const std::u16string& folder) {
  record.hash32 = hash32;
  record.hash64 = hash64;
  // For the Plugin edition and folder "x" this appends "/install/patch/x/patch_all_win_pl_sgn.z"
  // to basePath.
  record.patchPath =
      record.basePath + kPatchFolderPiece + folder + u"/" + PatchFile(record.edition);
}
