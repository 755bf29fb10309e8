/*
 * Holds the fixed list of API names and translates in both directions: a code leads to its name by
 * position in the array, and a name leads to its code through a hash map filled from the same
 * array. Codes start at 1, which leaves 0 free to mean an unknown name. The first entry,
 * "glint.display::Sprite", has code 1, and the last, "glint.print::PageSetup", has code 137, equal
 * to kApiCount. The array never changes at run time, so the map is filled once, in its
 * constructor, and is only read afterwards.
 */
#include "feedback/analytics/api_name_table.h"

namespace {

// Append only in a new table version; an entry's position is its code in every file and report.
constexpr std::array<const char*, kApiCount> kApiNames = {
    // 1 to 16
    "glint.display::Sprite",
    "glint.display::Layer",
    "glint.display::Canvas",
    "glint.display::ImageSurface",
    "glint.display::Picture",
    "glint.display::Timeline",
    "glint.display::StageRoot",
    "glint.display::Brush",
    "glint.display::Button",
    "glint.display::FrameMark",
    "glint.display::SceneClip",
    "glint.display::PathShape",
    "glint.display::GradientFill",
    "glint.display::MaskLayer",
    "glint.display::VideoSurface",
    "glint.display::Viewport",
    // 17 to 24 (17 is the example of the daily file header)
    "glint.display3D::Context3D",
    "glint.display3D::Mesh3D",
    "glint.display3D::VertexStore",
    "glint.display3D::IndexStore",
    "glint.display3D::ShaderProgram",
    "glint.display3D::Camera3D",
    "glint.display3D::Light3D",
    "glint.display3D::Texture3D",
    // 25 to 36
    "glint.events::Dispatcher",
    "glint.events::PointerEvent",
    "glint.events::KeyEvent",
    "glint.events::TouchEvent",
    "glint.events::GestureEvent",
    "glint.events::TimerTick",
    "glint.events::LoadProgress",
    "glint.events::StatusEvent",
    "glint.events::ErrorEvent",
    "glint.events::FocusChange",
    "glint.events::ResizeEvent",
    "glint.events::DropEvent",
    // 37 to 44
    "glint.effects::Blur",
    "glint.effects::Glow",
    "glint.effects::Shadow",
    "glint.effects::ColorGrade",
    "glint.effects::Sharpen",
    "glint.effects::Warp",
    "glint.effects::Emboss",
    "glint.effects::Tint",
    // 45 to 52
    "glint.geom::Matrix2D",
    "glint.geom::Matrix3D",
    "glint.geom::Point",
    "glint.geom::Rect",
    "glint.geom::Vector3",
    "glint.geom::Transform",
    "glint.geom::ColorShift",
    "glint.geom::Projection",
    // 53 to 64
    "glint.media::Sound",
    "glint.media::AudioChannel",
    "glint.media::AudioMixer",
    "glint.media::VolumeControl",
    "glint.media::Microphone",
    "glint.media::CameraFeed",
    "glint.media::VideoPlayer",
    "glint.media::VideoStream",
    "glint.media::Playlist",
    "glint.media::Subtitle",
    "glint.media::CuePoint",
    "glint.media::MediaCache",
    // 65 to 78
    "glint.net::HttpLoader",
    "glint.net::Request",
    "glint.net::ByteStream",
    "glint.net::FormFields",
    "glint.net::Connection",
    "glint.net::LiveStream",
    "glint.net::LocalStore",
    "glint.net::TcpSocket",
    "glint.net::SecureSocket",
    "glint.net::UdpSocket",
    "glint.net::FileUpload",
    "glint.net::FileDownload",
    "glint.net::PeerLink",
    "glint.net::MessagePort",
    // 79 to 84
    "glint.storage::KeyValueStore",
    "glint.storage::FileStore",
    "glint.storage::Quota",
    "glint.storage::CacheEntry",
    "glint.storage::Snapshot",
    "glint.storage::Archive",
    // 85 to 96
    "glint.system::Capabilities",
    "glint.system::Domain",
    "glint.system::LoadContext",
    "glint.system::Sandbox",
    "glint.system::Runtime",
    "glint.system::Worker",
    "glint.system::WorkerPool",
    "glint.system::Channel",
    "glint.system::InputMethod",
    "glint.system::Clipboard",
    "glint.system::Locale",
    "glint.system::Power",
    // 97 to 108
    "glint.text::TextBox",
    "glint.text::TextStyle",
    "glint.text::StyleRules",
    "glint.text::FontFace",
    "glint.text::TextRun",
    "glint.text::TextLayout",
    "glint.text::LineBreaker",
    "glint.text::Glyph",
    "glint.text::RichText",
    "glint.text::Caret",
    "glint.text::Selection",
    "glint.text::Hyphenation",
    // 109 to 118
    "glint.ui::Menu",
    "glint.ui::MenuItem",
    "glint.ui::Keyboard",
    "glint.ui::Pointer",
    "glint.ui::CursorImage",
    "glint.ui::MultiTouch",
    "glint.ui::Gamepad",
    "glint.ui::GamepadButton",
    "glint.ui::Tooltip",
    "glint.ui::Scrollbar",
    // 119 to 128
    "glint.utils::Bytes",
    "glint.utils::Dictionary",
    "glint.utils::Timer",
    "glint.utils::Proxy",
    "glint.utils::Endian",
    "glint.utils::Compressor",
    "glint.utils::ObjectReader",
    "glint.utils::ObjectWriter",
    "glint.utils::Json",
    "glint.utils::Base64",
    // 129 to 137
    "glint.xml::XmlDocument",
    "glint.xml::XmlNode",
    "glint.xml::XmlQuery",
    "glint.crypto::RandomSource",
    "glint.crypto::Digest",
    "glint.sensors::Motion",
    "glint.sensors::Location",
    "glint.print::PrintJob",
    "glint.print::PageSetup",
};

}  // namespace

// To go from a code to its name, subtract one first: code 17 is element 16,
// "glint.display3D::Context3D". The code must already be known to lie in 1 to kApiCount, since
// indexing with [] checks nothing. The reference stays valid for the whole run.
const std::array<const char*, kApiCount>& ApiNameTable() {
  return kApiNames;
}

ApiCodeMap::ApiCodeMap() {
  // The list must hold exactly kApiCount names. With more it does not compile, but with fewer the
  // remaining elements are null pointers, and a string_view must not be built from null. A name
  // listed twice would keep its first, lower code, because emplace leaves an existing key alone.
  for (int i = 0; i < kApiCount; ++i)
    codes_.emplace(kApiNames[i], i + 1);
}

// Matches the whole name byte for byte, case included: "glint.net::Request" gives 66,
// "glint.net::request" gives 0. An unknown name is not added to the map.
int ApiCodeMap::Find(std::string_view name) const {
  auto found = codes_.find(name);
  // Callers must test for 0 before using the result as a code: ApiSlot(0) is 258, a valid index
  // into the counters that belongs to no API, while codes 1 to 137 take slots 259 to 395.
  return found == codes_.end() ? 0 : found->second;
}
