// The release description a publisher writes: per channel the current major, the loud version
// and the check frequency, and per edition the latest version, the lowest silently updatable
// version, the full installer and the patches with the installed player files each one fits.
// It is XML in the manifests' own vocabulary (see README.md for the format).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace glint::publish {

enum class Channel { kRelease, kBeta };
enum class Edition { kActiveX, kPlugin, kPepper };

inline constexpr std::array<Edition, 3> kEditions = {Edition::kActiveX, Edition::kPlugin,
                                                     Edition::kPepper};
inline constexpr std::array<Channel, 2> kChannels = {Channel::kRelease, Channel::kBeta};

const char* ChannelName(Channel channel);
const char* EditionName(Edition edition);

// Four dotted decimal numbers, as the manifests and the registry write them.
struct Version {
  std::array<std::uint32_t, 4> parts{};
  std::string text;  // as written: four numbers without signs, blanks or leading zeros
  auto operator<=>(const Version& other) const { return parts <=> other.parts; }
  bool operator==(const Version& other) const { return parts == other.parts; }
};

// Reads "A.B.C.D" strictly (decimal digits only, each part below 2^32, no leading zeros but a
// lone 0). The service is more lenient; a publisher's text must mean one thing only.
std::optional<Version> ParseStrictVersion(const std::string& text);

struct Patch {
  Version from;  // the installed version the patch fits; also its folder on the host
  std::filesystem::path installer;
  std::filesystem::path player32;
  std::filesystem::path player64;  // the 32-bit file when the description names none
  int line = 0;
};

struct EditionRelease {
  Edition edition = Edition::kPlugin;
  Version latest;
  std::optional<Version> min_version;
  std::filesystem::path installer;
  std::vector<Patch> patches;
  int line = 0;
};

struct ChannelRelease {
  Channel channel = Channel::kRelease;
  std::int32_t major = 0;
  std::optional<Version> loud_version;
  std::uint32_t check_frequency = 1;
  std::vector<EditionRelease> editions;
  int line = 0;
};

struct ReleaseDescription {
  // Present channels only; a channel the description leaves out is served like the other.
  std::vector<ChannelRelease> channels;
  const ChannelRelease* Find(Channel channel) const;
};

// Reads and checks a description. Relative file names are taken from the description's
// folder; every named file must exist and be a readable regular file. On failure returns
// nullopt and sets `error` to "FILE:LINE: what is wrong".
std::optional<ReleaseDescription> ReadDescription(const std::filesystem::path& file,
                                                  std::string& error);

}  // namespace glint::publish
