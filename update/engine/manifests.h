// The download host's version manifests: the current-major manifest (which major version is
// current in the release and the beta channel), each edition's version.xml (latest version,
// lowest silently updatable version, days between checks) and patch.xml (patches and the exact
// installed files each one fits). Fetched over HTTPS, parsed with rapidxml in place; what they
// say goes into the run's EditionUpdateInfo records and its frequency cell. Nothing here throws
// to its caller: parse errors and memory exhaustion are logged (warning level) and reported by
// the boolean results.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "update/engine/edition_update_info.h"

// The three records of a run in the order ActiveX, Plugin, Pepper; absent until the
// current-major manifest was read.
using EditionRecords = std::array<std::unique_ptr<EditionUpdateInfo>, 3>;
// Days between checks: created with 1 by the current-major step, overwritten by every version
// manifest that parses completely.
using FrequencyCell = std::unique_ptr<std::uint32_t>;

inline constexpr const char16_t* kCurrentMajorPath =
    u"/pub/glintplayer/update/current/sau/currentmajor.xml";

// GETs a manifest from the run's server domain (codes 1400 to 1408, 1630). True when a response
// was received, whatever its status.
[[nodiscard]] bool FetchManifest(const std::u16string& path, std::string& body);

// Fetches and parses the current-major manifest (codes 1467 to 1476, 1631); on success the
// three records and the cell exist.
[[nodiscard]] bool FetchCurrentMajor(EditionRecords& records, FrequencyCell& frequency);
// Codes 1456, 1457 (with the parser's message and the rest of the text), 1458, 1464, 1463,
// 1478, 1479, 1430. On failure the outputs are left empty.
[[nodiscard]] bool ParseCurrentMajor(const std::string& body,
                                     EditionRecords& records,
                                     FrequencyCell& frequency);

// The version phase fetches version.xml of every installed edition; the patch phase patch.xml
// of every edition that needs an update. Editions sharing a path share one request per call (a
// path whose fetch came back empty is fetched again). Parse failures are logged and otherwise
// ignored; always true.
bool FetchEditionManifests(EditionRecords& records, std::uint32_t& frequency, bool patch_phase);

// Codes 1410, 1431 (+ message and rest), 1411, 1437, 1434, 1439, 1436, 1452. Stores `latest`,
// `minVer` and the cell only when everything was read.
[[nodiscard]] bool ParseVersionManifest(const std::string& body,
                                        EditionUpdateInfo& record,
                                        std::uint32_t& frequency);
// Codes 1443, 1444 (+ message and rest), 1445, 1446, 1447. The first entry whose hashes match
// the installed files wins; without a match the record keeps the last entry's candidate.
[[nodiscard]] bool ParsePatchManifest(const std::string& body, EditionUpdateInfo& record);
