/*
 * Converts between UTF-8 and UTF-16 one code point at a time and compares or changes case for
 * ASCII letters only. Each direction has one template whose kStrict parameter decides whether
 * ill-formed input ends the conversion or becomes U+FFFD; the public functions are thin wrappers
 * that choose the mode. No state is kept between calls.
 */
#include "platform/text.h"

#include <cstdint>

namespace glint::platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[i]; advances i. Returns false for an ill-formed sequence
// (i then moves past the maximal invalid subpart, as Windows does when it substitutes U+FFFD).
bool DecodeUtf8(std::string_view text, std::size_t& i, char32_t& out) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Read without a bounds check, so the caller must ensure i < text.size().
  unsigned char lead = byte(i);
  if (lead < 0x80) {
    out = lead;
    ++i;
    return true;
  }
  int length;
  char32_t value;
  // Allowed range for the next byte. Only the second byte of a sequence can have a narrower range
  // than 80..BF, so the loop below resets it after one step.
  unsigned char low = 0x80, high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII characters.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    // A second byte below A0 would encode a value under U+0800, which belongs in two bytes.
    if (lead == 0xE0)
      low = 0xA0;
    if (lead == 0xED)
      high = 0x9F;  // surrogates are not characters
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    // Below 90 the value would be under U+10000, which fits in three bytes.
    if (lead == 0xF0)
      low = 0x90;
    // Above 8F the value would pass U+10FFFF, the last code point.
    if (lead == 0xF4)
      high = 0x8F;
  } else {
    ++i;
    return false;
  }
  ++i;
  for (int k = 1; k < length; ++k) {
    // The offending byte is not consumed, so it is decoded afresh as a lead byte: E2 82 41 gives
    // one failure and then "A".
    if (i >= text.size() || byte(i) < low || byte(i) > high)
      return false;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (byte(i) & 0x3F);
    low = 0x80;
    high = 0xBF;
    ++i;
  }
  out = value;
  return true;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  // U+1F600 becomes 0xF600 after the subtraction; its upper ten bits give D83D and its lower ten
  // DE00.
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// Expects a code point that is not a surrogate; Utf16To8 replaces or rejects those first.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

template <bool kStrict>
bool Utf8To16(std::string_view utf8, std::u16string& out) {
  out.clear();
  // Enough for any input, since no sequence yields more UTF-16 units than it has bytes.
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    if (!DecodeUtf8(utf8, i, c)) {
      if (kStrict)
        return false;
      c = kReplacement;
    }
    AppendUtf16(out, c);
  }
  return true;
}

template <bool kStrict>
bool Utf16To8(std::u16string_view utf16, std::string& out) {
  out.clear();
  // Only a lower bound: one unit can take up to three bytes, so the string may still grow.
  out.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    // The size test must come before the reads of utf16[i + 1], or a high surrogate at the end
    // would read past the view.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // Reached only by a surrogate without its partner, which has no UTF-8 form.
      if (kStrict)
        return false;
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return true;
}

}  // namespace

std::u16string ToUtf16(std::string_view utf8) {
  std::u16string out;
  Utf8To16<false>(utf8, out);
  return out;
}

std::string ToUtf8(std::u16string_view utf16) {
  std::string out;
  Utf16To8<false>(utf16, out);
  return out;
}

// `out` is cleared first, so `utf8` must not view it. On failure it keeps the characters converted
// before the bad sequence.
bool ToUtf16Strict(std::string_view utf8, std::u16string& out) {
  return Utf8To16<true>(utf8, out);
}

bool ToUtf8Strict(std::u16string_view utf16, std::string& out) {
  return Utf16To8<true>(utf16, out);
}

char16_t FoldCase(char16_t c) {
  return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) {
  // Folding never changes the length, so different sizes settle the answer.
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i]))
      return false;
  }
  return true;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z')
      x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z')
      y = static_cast<char>(y - 'A' + 'a');
    if (x != y)
      return false;
  }
  return true;
}

std::u16string ToUpper(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'a' && c <= u'z')
      c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return out;
}

}  // namespace glint::platform
