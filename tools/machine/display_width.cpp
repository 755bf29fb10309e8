#include "tools/machine/display_width.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace glint::tools {
namespace {

struct Range {
  char32_t first;
  char32_t last;
};

// Combining marks: they sit on the character before them.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
};

// East Asian wide and full-width blocks: Hangul Jamo, CJK radicals to Yi, Hangul syllables,
// CJK compatibility ideographs, vertical and full-width forms, emoji, and the supplementary
// ideographic planes.
constexpr Range kDoubleWidth[] = {
    {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
    {0xFE30, 0xFE4F},   {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F},
    {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool InRanges(const Range (&ranges)[N], char32_t c) {
  return std::any_of(std::begin(ranges), std::end(ranges),
                     [c](const Range& r) { return c >= r.first && c <= r.last; });
}

// The code point that starts at `i`, and how many bytes it takes; a byte that starts no valid
// sequence is one character of its own.
char32_t NextCodePoint(std::string_view text, std::size_t i, std::size_t& length) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  std::uint8_t lead = byte(i);
  length = lead < 0x80           ? 1
           : (lead >> 5) == 0x6  ? 2
           : (lead >> 4) == 0xE  ? 3
           : (lead >> 3) == 0x1E ? 4
                                 : 0;
  if (length == 0 || i + length > text.size()) {
    length = 1;
    return lead;
  }
  char32_t c = length == 1 ? lead : lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      length = 1;
      return lead;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  return c;
}

}  // namespace

std::size_t DisplayWidth(std::string_view utf8) {
  std::size_t width = 0;
  for (std::size_t i = 0, length = 0; i < utf8.size(); i += length) {
    char32_t c = NextCodePoint(utf8, i, length);
    width += InRanges(kZeroWidth, c) ? 0 : InRanges(kDoubleWidth, c) ? 2 : 1;
  }
  return width;
}

std::string PadToWidth(std::string_view utf8, std::size_t width) {
  std::size_t shown = DisplayWidth(utf8);
  return std::string(utf8) + std::string(shown < width ? width - shown : 1, ' ');
}

}  // namespace glint::tools
