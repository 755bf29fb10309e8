#include "tools/amfdump/json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace AmfDump {

namespace {

// Bytes that stand for themselves inside a JSON string: printable ASCII except the quote and the
// backslash. Runs of them are copied whole, which is most of any text a stream carries.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7F; ++c) {
    plain[c] = c != '"' && c != '\\';
  }
  return plain;
}();

// Length of the valid UTF-8 sequence at p (1 to 4), or 0 when the bytes are not one.
size_t Utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  size_t n;
  uint32_t min;
  uint32_t code;
  if (c < 0x80) {
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, min = 0x80, code = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, min = 0x800, code = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, code = c & 0x07;
  } else {
    return 0;
  }
  if (left < n) {
    return 0;
  }
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (p[i] & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// \u00XX, lower-case hex: a control character, or a byte that is not part of valid UTF-8.
char* PutByteEscape(char* at, unsigned char c) {
  static const char kHex[] = "0123456789abcdef";
  at[0] = '\\';
  at[1] = 'u';
  at[2] = '0';
  at[3] = '0';
  at[4] = kHex[c >> 4];
  at[5] = kHex[c & 15];
  return at + 6;
}

// Writes one byte that is not plain, or the UTF-8 sequence it starts, at `at`; `taken` is set to
// the input bytes used. Returns the end of what it wrote.
char* PutSpecial(char* at, const unsigned char* p, size_t left, size_t& taken) {
  unsigned char c = *p;
  taken = 1;
  if (c >= 0x80) {
    size_t n = Utf8Length(p, left);
    if (n == 0) {
      return PutByteEscape(at, c);
    }
    std::memcpy(at, p, n);
    taken = n;
    return at + n;
  }
  char escaped = c == '"' || c == '\\' ? static_cast<char>(c)
                 : c == '\n'           ? 'n'
                 : c == '\t'           ? 't'
                 : c == '\r'           ? 'r'
                                       : '\0';
  if (escaped == '\0') {
    return PutByteEscape(at, c);
  }
  at[0] = '\\';
  at[1] = escaped;
  return at + 2;
}

}  // namespace

Json::Json(std::FILE* sink) : sink_(sink) {
  buffer_.resize(kChunk);
}

void Json::makeRoom(size_t bytes) {
  flush();
  if (buffer_.size() - used_ < bytes) {
    buffer_.resize(std::max({2 * buffer_.size(), used_ + bytes, kChunk}));
  }
}

void Json::flush() {
  if (sink_ != nullptr && used_ > 0) {
    std::fwrite(buffer_.data(), 1, used_, sink_);
    used_ = 0;
  }
}

std::string Json::take() {
  buffer_.resize(used_);
  std::string text = std::move(buffer_);
  buffer_.clear();
  used_ = 0;
  return text;
}

void Json::putQuoted(const char* text, size_t length) {
  // Room for the worst case, every byte escaped as \u00XX, so the text is written with no check.
  char* start = room(6 * length + 2);
  char* at = start;
  *at++ = '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  while (p < end) {
    const unsigned char* run = p;
    while (p < end && kPlain[*p]) {
      ++p;
    }
    std::memcpy(at, run, static_cast<size_t>(p - run));
    at += p - run;
    if (p < end) {
      size_t taken;
      at = PutSpecial(at, p, static_cast<size_t>(end - p), taken);
      p += taken;
    }
  }
  *at++ = '"';
  used_ += static_cast<size_t>(at - start);
}

void Json::putInteger(int64_t value) {
  constexpr size_t kDigits = 24;
  char* at = room(kDigits);
  used_ += static_cast<size_t>(std::to_chars(at, at + kDigits, value).ptr - at);
}

void Json::number(double value) {
  separate();
  if (std::isnan(value)) {
    put("\"NaN\"");
    return;
  }
  if (std::isinf(value)) {
    put(value > 0 ? "\"Infinity\"" : "\"-Infinity\"");
    return;
  }
  constexpr size_t kDigits = 64;
  char* at = room(kDigits);
  used_ += static_cast<size_t>(std::to_chars(at, at + kDigits, value).ptr - at);
}

void Json::newline() {
  size_t indent = 2 * first_.size();
  char* at = room(indent + 1);
  at[0] = '\n';
  std::memset(at + 1, ' ', indent);
  used_ += indent + 1;
}

}  // namespace AmfDump
