// What a description becomes on the download host: every file at its URL path. The manifests
// are text made here; the downloads are the description's installers, to be signed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/description.h"

namespace glint::publish {

inline constexpr const char* kSitePrefix = "pub/glintplayer/update/current/sau/";

struct PlannedFile {
  std::string path;              // below the site folder, '/'-separated, no leading '/'
  std::string text;              // a manifest's bytes
  std::filesystem::path source;  // a download: the file to sign (empty for a manifest)
  bool is_download() const { return !source.empty(); }
};

// The files in the order they are to be written: downloads first, then each folder's
// manifests, and the current-major manifest last, so that a client never reads a manifest that
// names a download which is not there yet. Hashing the old player files can fail (a file
// that cannot be read any more): nullopt and `error` then say which.
std::optional<std::vector<PlannedFile>> PlanSite(const ReleaseDescription& description,
                                                 std::string& error);

// SHA-256 of a file, streamed, as 64 lowercase hexadecimal digits; nullopt when it cannot be
// read.
std::optional<std::string> FileSha256(const std::filesystem::path& file);

}  // namespace glint::publish
