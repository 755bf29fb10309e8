/*
 * Turns a release description into the full list of files the site must hold, without writing any
 * of them. PlanSite goes through both channels, asks Folders which folders each one serves, and
 * plans installers, patches and two manifests for each folder. FolderWord is the one rule for
 * where an installed version looks; Folders and PatchEntries both use it, so a patch is listed in
 * the folder its machines read. Downloads and manifests are gathered apart and joined at the end.
 */
#include "tools/publish/site_plan.h"

#include <openssl/evp.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>

namespace glint::publish {
namespace {

const char* InstallerFile(Edition edition) {
  switch (edition) {
    case Edition::kActiveX:
      return "install_all_win_ax_sgn.z";
    case Edition::kPlugin:
      return "install_all_win_pl_sgn.z";
    default:
      return "install_all_win_pep_sgn.z";
  }
}

const char* PatchFile(Edition edition) {
  switch (edition) {
    case Edition::kActiveX:
      return "patch_all_win_ax_sgn.z";
    case Edition::kPlugin:
      return "patch_all_win_pl_sgn.z";
    default:
      return "patch_all_win_pep_sgn.z";
  }
}

// The folder a machine with `installed` looks in, by the service's rule: the current major
// when two or more majors behind, the loud version's own folder when it is exactly that
// version, else its own major.
std::string FolderWord(std::int32_t major,
                       const Version& installed,
                       const std::optional<Version>& loud) {
  if (static_cast<std::int64_t>(major) - installed.parts[0] >= 2)
    return std::to_string(major);
  if (loud && *loud == installed && installed.parts[0] > 0)
    return loud->text;
  return std::to_string(installed.parts[0]);
}

// The folders a channel serves: its major, the one before (machines one major behind look
// there), the loud version's when a machine can reach it, and each patch's.
std::set<std::string> Folders(const ChannelRelease& channel) {
  // A set, because the sources overlap: for major 32 with a patch from a 31 version that is not
  // loud, the result is just "31" and "32". Major 1 adds no folder before it, so there is no
  // folder "0" from this step.
  std::set<std::string> folders = {std::to_string(channel.major)};
  if (channel.major > 1)
    folders.insert(std::to_string(channel.major - 1));
  // Mirrors FolderWord: a loud version two or more majors behind is sent to the current major's
  // folder, so one of its own would not be looked in.
  if (channel.loud_version && channel.loud_version->parts[0] > 0 &&
      static_cast<std::int64_t>(channel.major) - channel.loud_version->parts[0] < 2)
    folders.insert(channel.loud_version->text);
  for (const EditionRelease& edition : channel.editions) {
    for (const Patch& patch : edition.patches)
      folders.insert(FolderWord(channel.major, patch.from, channel.loud_version));
  }
  return folders;
}

std::string VersionManifest(const ChannelRelease& channel) {
  std::string text = "<version>\n";
  for (const EditionRelease& edition : channel.editions) {
    const auto& p = edition.latest.parts;
    text += std::string("  <") + EditionName(edition.edition) + " major=\"" + std::to_string(p[0]) +
            "\" minor=\"" + std::to_string(p[1]) + "\" buildMajor=\"" + std::to_string(p[2]) +
            "\" buildMinor=\"" + std::to_string(p[3]) + "\"";
    if (edition.min_version)
      text += " minVer=\"" + edition.min_version->text + "\"";
    text += "/>\n";
  }
  text += "  <SAUConfig checkFrequency=\"" + std::to_string(channel.check_frequency) + "\"/>\n";
  return text + "</version>\n";
}

std::string CurrentMajorManifest(const ChannelRelease& release, const ChannelRelease& beta) {
  std::string text = "<version>\n  <Player major=\"" + std::to_string(release.major) +
                     "\" majorBeta=\"" + std::to_string(beta.major) + "\"";
  if (release.loud_version)
    text += " loudVer=\"" + release.loud_version->text + "\"";
  if (beta.loud_version)
    text += " loudVerBeta=\"" + beta.loud_version->text + "\"";
  return text + "/>\n</version>\n";
}

struct PatchEntry {
  std::string text;
  std::string download_path;
  std::filesystem::path source;
};

// Every patch of the channel that machines in `folder` can take, with its hashes.
std::optional<std::vector<PatchEntry>> PatchEntries(const ChannelRelease& channel,
                                                    const std::string& folder,
                                                    const std::string& base,
                                                    std::string& error) {
  std::vector<PatchEntry> entries;
  for (const EditionRelease& edition : channel.editions) {
    for (const Patch& patch : edition.patches) {
      // FolderWord gives one folder per patch, and Folders has added that folder, so each patch
      // lands in exactly one folder of its channel and its player files are hashed once for that
      // channel.
      if (FolderWord(channel.major, patch.from, channel.loud_version) != folder)
        continue;
      auto hash32 = FileSha256(patch.player32);
      auto hash64 = FileSha256(patch.player64);
      if (!hash32 || !hash64) {
        // When neither player file can be read, the 32-bit one is named.
        error = "cannot read " + (hash32 ? patch.player64 : patch.player32).string();
        return std::nullopt;
      }
      PatchEntry entry;
      entry.text = std::string("<patch><") + EditionName(edition.edition) + " hash32=\"" + *hash32 +
                   "\" hash64=\"" + *hash64 + "\" path=\"" + patch.from.text + "\"/></patch>\n";
      entry.download_path =
          base + "/install/patch/" + patch.from.text + "/" + PatchFile(edition.edition);
      entry.source = patch.installer;
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

}  // namespace

std::optional<std::vector<PlannedFile>> PlanSite(const ReleaseDescription& description,
                                                 std::string& error) {
  const ChannelRelease* release = description.Find(Channel::kRelease);
  const ChannelRelease* beta = description.Find(Channel::kBeta);
  // A channel the description leaves out is served like the other one.
  if (release == nullptr)
    release = beta;
  // At least one channel must be present, since both pointers are dereferenced from here on. With
  // only a release channel of major 32, the beta folders are still planned and currentmajor.xml
  // gives 32 for both major and majorBeta.
  if (beta == nullptr)
    beta = release;
  std::vector<PlannedFile> downloads, manifests;
  for (Channel which : kChannels) {
    const ChannelRelease& channel = which == Channel::kRelease ? *release : *beta;
    const std::string suffix = which == Channel::kRelease ? "" : "/beta";
    for (const std::string& folder : Folders(channel)) {
      // For folder "31" this is the prefix followed by "31" for release and "31/beta" for beta, so
      // the two channels never share a path.
      const std::string base = kSitePrefix + folder + suffix;
      // Each folder gets the latest installer of every edition, whatever the folder's own number:
      // the folder says where a machine looks, not which version it gets.
      for (const EditionRelease& edition : channel.editions)
        downloads.push_back(
            {base + "/install/" + InstallerFile(edition.edition), "", edition.installer});
      auto entries = PatchEntries(channel, folder, base, error);
      if (!entries)
        return std::nullopt;
      std::string patch_text;
      for (PatchEntry& entry : *entries) {
        patch_text += entry.text;
        downloads.push_back({entry.download_path, "", entry.source});
      }
      // No patch for this folder: one empty entry, which the service reads as "no patch fits".
      manifests.push_back(
          {base + "/xml/patch.xml", patch_text.empty() ? "<patch/>\n" : patch_text, {}});
      manifests.push_back({base + "/xml/version.xml", VersionManifest(channel), {}});
    }
  }
  // One file for both channels, above the version folders, since a machine needs the current major
  // before it can pick its folder.
  manifests.push_back(
      {std::string(kSitePrefix) + "currentmajor.xml", CurrentMajorManifest(*release, *beta), {}});
  // Manifests go after all downloads, with currentmajor.xml last. A writer that keeps this order
  // does not publish a manifest before the files it leads to.
  downloads.insert(downloads.end(), manifests.begin(), manifests.end());
  return downloads;
}

// Gives lowercase hex, 64 characters, unlike the raw digest used for signing. nullopt means the
// file could not be read or hashed; an empty file is no failure and gives the SHA-256 of no bytes.
std::optional<std::string> FileSha256(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
    return std::nullopt;
  std::vector<char> block(1 << 16);
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    // The final short read puts the stream in a failed state but still delivers bytes, so gcount
    // decides what is hashed, and only bad() counts as a read error afterwards.
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), block.data(), static_cast<std::size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  if (in.bad())
    return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1)
    return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so that the byte 0xA7 becomes "a7" and a small one such as 0x05 keeps its
    // leading zero as "05".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

}  // namespace glint::publish
