/*
 * Turns a release description in XML into checked channel, edition and patch values, or into one
 * error that says where the problem is. ReadDescription loads the file and hands its text to a
 * Reader, which descends from the root through channels and editions to patches. Each level gets
 * its partly filled parent, so that it can refuse duplicates and versions out of order; the
 * parent's own attributes must therefore be read before its children. A failed check throws a
 * Refusal, so the first problem found ends the reading.
 */
#include "tools/publish/description.h"

#include <rapidxml/rapidxml.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "common/xml_limits.h"

namespace glint::publish {
namespace {

using Node = rapidxml::xml_node<char>;
using Attribute = rapidxml::xml_attribute<char>;

// The service takes a download into memory whole and measures it in 32 bits; anything larger
// could never be installed.
constexpr std::uintmax_t kMaxDownloadBytes = 0xFFFFFFFFu - 0xFFFFF;
// A description is a page of text; a larger file is a mistake (a binary named by accident).
constexpr std::uintmax_t kMaxDescriptionBytes = 1024 * 1024;

// A refusal with the line it concerns, thrown only inside this file and caught by
// ReadDescription.
struct Refusal {
  // Counted from 1; ReadDescription puts it between the file name and the message.
  int line;
  std::string message;
};

// Good for a single Read(), because parsing modifies `buffer_`.
class Reader {
 public:
  Reader(std::filesystem::path file, std::string text)
      : file_(std::move(file)), text_(std::move(text)), buffer_(text_.begin(), text_.end()) {
    // RapidXML finds the end of its input by a terminating zero.
    buffer_.push_back('\0');
  }

  ReleaseDescription Read() {
    // Checked on the raw text before parsing, because RapidXML descends into nested elements by
    // recursion and very deep input could exhaust the stack.
    std::size_t too_deep = FindTooDeepElement(text_);
    if (too_deep != std::string::npos)
      throw Refusal{LineAt(too_deep), "elements nested too deeply"};
    rapidxml::xml_document<char> document;
    try {
      // With no flags set, RapidXML ends names and values with zeros inside the buffer and leaves
      // comments and the XML declaration out of the tree, so neither is mistaken for an unknown
      // element below.
      document.parse<0>(buffer_.data());
    } catch (const rapidxml::parse_error& error) {
      throw Refusal{LineOf(error.where<char>()),
                    std::string("not well-formed XML: ") + error.what()};
    }
    Node* root = document.first_node();
    if (root == nullptr || std::string(root->name()) != "release")
      throw Refusal{root ? LineOf(root->name()) : 1,
                    "the description must be one <release> element"};
    if (root->next_sibling() != nullptr)
      throw Refusal{LineOf(root->next_sibling()->name()), "text after the <release> element"};
    CheckAttributes(root, {});
    ReleaseDescription description;
    // The new channel is added only after ReadChannel returns, so its duplicate check sees just
    // the earlier ones.
    for (Node* node = root->first_node(); node != nullptr; node = node->next_sibling())
      description.channels.push_back(ReadChannel(node, description));
    if (description.channels.empty())
      throw Refusal{LineOf(root->name()), "the description names no <channel>"};
    return description;
  }

 private:
  int LineAt(std::size_t offset) const {
    offset = std::min(offset, text_.size());
    return 1 + static_cast<int>(
                   std::count(text_.begin(), text_.begin() + static_cast<long>(offset), '\n'));
  }
  // In-place parsing leaves names and values inside the buffer, so a pointer gives its line.
  int LineOf(const char* where) const {
    if (where < buffer_.data() || where > buffer_.data() + buffer_.size())
      return 1;
    return LineAt(static_cast<std::size_t>(where - buffer_.data()));
  }

  // Refusing unknown names keeps a misspelt optional attribute, such as "minver" for "minVer",
  // from being silently ignored. An empty set allows no attributes.
  void CheckAttributes(const Node* node, std::set<std::string> allowed) const {
    for (Attribute* a = node->first_attribute(); a != nullptr; a = a->next_attribute()) {
      if (!allowed.contains(a->name()))
        throw Refusal{LineOf(a->name()), std::string("unknown attribute '") + a->name() + "' on <" +
                                             node->name() + ">"};
    }
  }

  // Null means the attribute is absent; an attribute written as "" gives an empty string. The
  // pointer leads into `buffer_`.
  const char* Optional(const Node* node, const char* name) const {
    Attribute* a = node->first_attribute(name);
    return a != nullptr ? a->value() : nullptr;
  }
  // Only a missing attribute is refused here. An empty one is returned and fails in the caller's
  // own check.
  std::string Required(const Node* node, const char* name) const {
    const char* value = Optional(node, name);
    if (value == nullptr)
      throw Refusal{LineOf(node->name()),
                    std::string("<") + node->name() + "> needs the attribute '" + name + "'"};
    return value;
  }
  // A tag may span several lines, so the error points at the attribute itself and falls back to
  // the element when the attribute is absent.
  int LineOfAttribute(const Node* node, const char* name) const {
    Attribute* a = node->first_attribute(name);
    return LineOf(a != nullptr ? a->name() : node->name());
  }

  Version VersionAttribute(const Node* node, const char* name, const std::string& text) const {
    auto version = ParseStrictVersion(text);
    if (!version)
      throw Refusal{
          LineOfAttribute(node, name),
          std::string("'") + name + "' is not a version (four dotted numbers): '" + text + "'"};
    return *version;
  }

  // Both bounds are inclusive. Leading zeros are accepted here, unlike in versions: "02" reads as
  // 2.
  std::uint32_t NumberAttribute(const Node* node,
                                const char* name,
                                std::uint32_t min,
                                std::uint32_t max) const {
    std::string text = Required(node, name);
    std::uint64_t value = 0;
    // Ten digits are at most 9999999999, which fits 64 bits, so stoull cannot throw. A text such
    // as "4294967296" then fails the range check instead of wrapping to 0.
    bool digits =
        !text.empty() && text.size() <= 10 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (digits)
      value = std::stoull(text);
    if (!digits || value < min || value > max)
      throw Refusal{LineOfAttribute(node, name),
                    std::string("'") + name + "' must be a number from " + std::to_string(min) +
                        " to " + std::to_string(max) + ": '" + text + "'"};
    return static_cast<std::uint32_t>(value);
  }

  // A file the description names: relative to the description's folder, an existing regular
  // file that can be read and is not empty.
  std::filesystem::path FileAttribute(const Node* node, const char* name, bool download) const {
    std::string text = Required(node, name);
    int line = LineOfAttribute(node, name);
    if (text.empty())
      throw Refusal{line, std::string("'") + name + "' is empty"};
    std::filesystem::path path = std::filesystem::path(text);
    // An absolute path is used as written. When the description was named without a folder,
    // parent_path() is empty and the path stays relative to the working directory.
    if (path.is_relative())
      path = file_.parent_path() / path;
    std::error_code error;
    auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status))
      throw Refusal{line, "no file " + path.string() + " ('" + name + "')"};
    if (!std::filesystem::is_regular_file(status))
      throw Refusal{line, path.string() + " ('" + name + "') is not a regular file"};
    std::uintmax_t size = std::filesystem::file_size(path, error);
    // The size can be read without permission to read the content, so the file is also opened
    // once.
    if (error || !std::ifstream(path, std::ios::binary))
      throw Refusal{line, "cannot read " + path.string() + " ('" + name + "')"};
    if (size == 0)
      throw Refusal{line, path.string() + " ('" + name + "') is empty"};
    // The limit is 0xFFF00000 bytes, 1 MiB below 4 GiB. It applies to installers only; the player
    // files are passed with `download` false.
    if (download && size > kMaxDownloadBytes)
      throw Refusal{
          line, path.string() + " ('" + name + "') is larger than the service can take (4 GiB)"};
    return path;
  }

  ChannelRelease ReadChannel(const Node* node, const ReleaseDescription& so_far) const {
    int line = LineOf(node->name());
    if (std::string(node->name()) != "channel")
      throw Refusal{line,
                    std::string("unknown element <") + node->name() + "> (expected <channel>)"};
    CheckAttributes(node, {"name", "major", "loudVer", "checkFrequency"});
    ChannelRelease channel;
    channel.line = line;
    std::string name = Required(node, "name");
    if (name == "release")
      channel.channel = Channel::kRelease;
    else if (name == "beta")
      channel.channel = Channel::kBeta;
    else
      throw Refusal{LineOfAttribute(node, "name"),
                    "unknown channel '" + name + "' (release or beta)"};
    // `so_far` holds the channels read before this one, so the error falls on the second mention.
    if (so_far.Find(channel.channel) != nullptr)
      throw Refusal{line, "the channel '" + name + "' is described twice"};
    // The upper bound keeps the cast to a signed 32-bit value from turning negative.
    channel.major = static_cast<std::int32_t>(NumberAttribute(node, "major", 1, 0x7FFFFFFF));
    if (const char* loud = Optional(node, "loudVer"))
      channel.loud_version = VersionAttribute(node, "loudVer", loud);
    // The editions of a channel share one version.xml, which carries one SAUConfig.
    if (Optional(node, "checkFrequency") != nullptr)
      channel.check_frequency = NumberAttribute(node, "checkFrequency", 1, 3);
    // `channel` already has its major and the earlier editions at this point; ReadEdition checks
    // against both.
    for (Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
      channel.editions.push_back(ReadEdition(child, channel));
    if (channel.editions.empty())
      throw Refusal{line,
                    "the channel '" + name + "' names no edition (ActiveX, Plugin or Pepper)"};
    return channel;
  }

  EditionRelease ReadEdition(const Node* node, const ChannelRelease& channel) const {
    int line = LineOf(node->name());
    EditionRelease release;
    release.line = line;
    // The element name itself selects the edition, and its case matters.
    std::string name = node->name();
    if (name == "ActiveX")
      release.edition = Edition::kActiveX;
    else if (name == "Plugin")
      release.edition = Edition::kPlugin;
    else if (name == "Pepper")
      release.edition = Edition::kPepper;
    else
      throw Refusal{line, "unknown edition <" + name + "> (ActiveX, Plugin or Pepper)"};
    for (const EditionRelease& other : channel.editions) {
      if (other.edition == release.edition)
        throw Refusal{line, "the edition " + name + " is described twice in this channel"};
    }
    CheckAttributes(node, {"version", "minVer", "installer"});
    release.latest = VersionAttribute(node, "version", Required(node, "version"));
    if (static_cast<std::int64_t>(release.latest.parts[0]) > channel.major)
      throw Refusal{LineOfAttribute(node, "version"), "the version " + release.latest.text +
                                                          " is above the channel's major " +
                                                          std::to_string(channel.major)};
    if (const char* min = Optional(node, "minVer")) {
      release.min_version = VersionAttribute(node, "minVer", min);
      // minVer may equal the version; only a higher one is refused.
      if (*release.min_version > release.latest)
        throw Refusal{
            LineOfAttribute(node, "minVer"),
            "minVer " + release.min_version->text + " is above the version " + release.latest.text};
    }
    release.installer = FileAttribute(node, "installer", true);
    // `latest` must be set before this loop, since ReadPatch compares each starting version with
    // it.
    for (Node* child = node->first_node(); child != nullptr; child = child->next_sibling())
      release.patches.push_back(ReadPatch(child, release));
    return release;
  }

  Patch ReadPatch(const Node* node, const EditionRelease& edition) const {
    int line = LineOf(node->name());
    if (std::string(node->name()) != "patch")
      throw Refusal{line, std::string("unknown element <") + node->name() + "> (expected <patch>)"};
    CheckAttributes(node, {"from", "installer", "player32", "player64"});
    Patch patch;
    patch.line = line;
    patch.from = VersionAttribute(node, "from", Required(node, "from"));
    // Strictly below: a patch from the latest version itself is refused.
    if (!(patch.from < edition.latest))
      throw Refusal{LineOfAttribute(node, "from"), "a patch from " + patch.from.text +
                                                       " must start below the version " +
                                                       edition.latest.text};
    // The starting version also names the patch's folder on the host, so two patches from one
    // version would claim the same place.
    for (const Patch& other : edition.patches) {
      if (other.from == patch.from)
        throw Refusal{line, "two patches from " + patch.from.text};
    }
    patch.installer = FileAttribute(node, "installer", true);
    patch.player32 = FileAttribute(node, "player32", false);
    // Falls back to the 32-bit file only when the attribute is absent; player64="" is refused as
    // empty.
    patch.player64 = Optional(node, "player64") != nullptr ? FileAttribute(node, "player64", false)
                                                           : patch.player32;
    return patch;
  }

  std::filesystem::path file_;
  // Kept unmodified for counting lines, since parsing writes zeros into `buffer_`. It must be
  // declared before `buffer_`, which the constructor fills from it.
  std::string text_;
  // Must not be resized once parsed: the nodes' names and values point into it.
  std::vector<char> buffer_;
};

}  // namespace

// The same spellings ReadChannel accepts. Every value but kRelease gives "beta", so a new channel
// needs its own case here.
const char* ChannelName(Channel channel) {
  return channel == Channel::kRelease ? "release" : "beta";
}

// The same spellings ReadEdition accepts as element names. A new edition would come out as
// "Pepper" until it gets its own case.
const char* EditionName(Edition edition) {
  switch (edition) {
    case Edition::kActiveX:
      return "ActiveX";
    case Edition::kPlugin:
      return "Plugin";
    default:
      return "Pepper";
  }
}

std::optional<Version> ParseStrictVersion(const std::string& text) {
  Version version;
  std::size_t start = 0;
  for (std::size_t part = 0; part < 4; ++part) {
    // The last part takes all the remaining text, so "1.2.3.4.5" leaves "4.5", which fails the
    // digit check. "1.2.3" fails earlier, when no third dot is found.
    std::size_t end = part < 3 ? text.find('.', start) : text.size();
    if (end == std::string::npos)
      return std::nullopt;
    std::string digits = text.substr(start, end - start);
    // "0" passes and "01" does not. The limit of ten digits keeps stoull within 64 bits, and the
    // check after it refuses 4294967296.
    bool ok =
        !digits.empty() && digits.size() <= 10 && (digits.size() == 1 || digits[0] != '0') &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!ok)
      return std::nullopt;
    std::uint64_t value = std::stoull(digits);
    if (value > 0xFFFFFFFFu)
      return std::nullopt;
    version.parts[part] = static_cast<std::uint32_t>(value);
    start = end + 1;
  }
  // Each number has only one accepted spelling, so versions with equal parts also have equal text.
  version.text = text;
  return version;
}

// The pointer leads into `channels` and is invalidated when that vector grows.
const ChannelRelease* ReleaseDescription::Find(Channel channel) const {
  for (const ChannelRelease& release : channels) {
    if (release.channel == channel)
      return &release;
  }
  return nullptr;
}

std::optional<ReleaseDescription> ReadDescription(const std::filesystem::path& file,
                                                  std::string& error) {
  std::error_code size_error;
  // The size is checked before reading, so an oversized file is never loaded.
  std::uintmax_t size = std::filesystem::file_size(file, size_error);
  std::ifstream in(file, std::ios::binary);
  if (size_error || !in) {
    error = file.string() + ": cannot read the description";
    return std::nullopt;
  }
  if (size > kMaxDescriptionBytes) {
    error = file.string() + ": too large for a release description";
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  try {
    // The result owns its strings and paths, so it outlives the Reader and its buffer.
    return Reader(file, text.str()).Read();
  } catch (const Refusal& refusal) {
    // Refusal does not derive from std::exception, so it needs this handler of its own. The other
    // one catches library failures, which have no line to report.
    error = file.string() + ":" + std::to_string(refusal.line) + ": " + refusal.message;
  } catch (const std::exception& failure) {
    error = file.string() + ": " + failure.what();
  }
  return std::nullopt;
}

}  // namespace glint::publish
