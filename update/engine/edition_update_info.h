// The per-edition record of one update run: what the download host announced and what was
// derived on this machine (installed version, channel, URL paths, patch applicability).
#pragma once

#include <memory>
#include <string>

#include "update/engine/player_version.h"

enum class PlayerEdition : int { kActiveX = 1, kPlugin = 2, kPepper = 3 };

// "ActiveX", "Plugin" or "Pepper": the edition's element in the manifests and the tail of its
// registry key names. Values outside 1..3 name the Pepper edition, as the key look-ups do.
const char* EditionWord(PlayerEdition edition);

struct EditionUpdateInfo {
  PlayerVersion latest;
  PlayerEdition edition = PlayerEdition::kActiveX;
  std::string hash32;
  std::string hash64;
  std::u16string patchPath;
  std::u16string installerPath;
  std::u16string versionXmlPath;
  std::u16string patchXmlPath;
  bool patchApplicable = false;
  PlayerVersion minVer;
  PlayerVersion loudVer;
  PlayerVersion loudVerBeta;
  std::u16string basePath;
  std::int32_t major = 0;
  std::int32_t majorBeta = 0;
};

// URL path pieces on the download host.
inline constexpr const char16_t* kUpdatePathPrefix = u"/pub/glintplayer/update/current/sau/";
inline constexpr const char16_t* kBetaSuffix = u"/beta";
inline constexpr const char16_t* kVersionXmlPiece = u"/xml/version.xml";
inline constexpr const char16_t* kPatchXmlPiece = u"/xml/patch.xml";
inline constexpr const char16_t* kPatchFolderPiece = u"/install/patch/";
inline constexpr std::size_t kMaxUrlPathLength = 259;

// Creates the record of an edition: reads its installed version and channel from the registry,
// chooses the folder word and derives every path. Null when memory runs out (the allocation
// site "alloc:EditionUpdateInfo" of the fault plan).
std::unique_ptr<EditionUpdateInfo> CreateEditionUpdateInfo(PlayerEdition edition,
                                                           std::int32_t major,
                                                           std::int32_t majorBeta,
                                                           const PlayerVersion& loudVer,
                                                           const PlayerVersion& loudVerBeta);

// Stores a patch entry's hashes and builds `patchPath` from the entry's folder.
void SetPatchCandidate(EditionUpdateInfo& record,
                       const std::string& hash32,
                       const std::string& hash64,
                       const std::u16string& folder);
