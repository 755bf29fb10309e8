/*
 * Converts dotted version texts into four 32-bit numbers and compares them. ParseVersionText
 * insists on three dots, reads signed parts and keeps the text; ParseInstalledVersionText accepts
 * one to four parts, reads them as unsigned and leaves the text unset. Comparison uses only the
 * numbers, so results of both can be compared.
 */
#include "update/engine/player_version.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/wide_text.h"

namespace {

// The standard signed decimal conversion of the text starting at `from`, as a 32-bit long
// gives it (values beyond its range saturate), stored as its unsigned 32-bit equivalent.
std::uint32_t SignedNumber(const std::string& text, std::size_t from) {
  // Conversion stops at the next dot, so the part need not be cut out. A part of -1 is stored as
  // 4294967295.
  return static_cast<std::uint32_t>(ParseSignedDecimal(text.c_str() + from));
}

}  // namespace

std::int32_t ParseSignedDecimal(const char* text) {
  long long value = std::strtoll(text, nullptr, 10);
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<std::int32_t>(value);
}

std::uint32_t ParseUnsignedDecimal(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
    ++p;
  bool negative = false;
  if (*p == '+' || *p == '-')
    negative = *p++ == '-';
  unsigned long long value = 0;
  bool overflow = false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // The value never exceeds UINT32_MAX before this step, so ten times it plus a digit fits
    // easily in 64 bits.
    value = value * 10 + static_cast<unsigned>(*p - '0');
    if (value > UINT32_MAX) {
      overflow = true;
      value = UINT32_MAX;
    }
  }
  // Overflow is decided before the sign, so -4294967296 also gives UINT32_MAX, while -1 wraps to
  // the same value below.
  if (overflow)
    return UINT32_MAX;
  auto result = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

bool ParseVersionText(std::string_view utf8, PlayerVersion& version) {
  std::string text(utf8);
  // Reading stops at an embedded NUL, as it would in a C string.
  text.resize(std::char_traits<char>::length(text.c_str()));
  std::array<std::size_t, 3> dots{};
  std::size_t from = 0;
  for (auto& dot : dots) {
    dot = text.find('.', from);
    if (dot == std::string::npos)
      return false;
    from = dot + 1;
  }
  std::u16string wide = Utf8ToWide(text);
  // The version is written only after this last check, so refused text leaves it unchanged.
  if (wide.size() > kMaxVersionTextLength)
    return false;
  version.major = SignedNumber(text, 0);
  version.minor = SignedNumber(text, dots[0] + 1);
  version.buildMajor = SignedNumber(text, dots[1] + 1);
  version.buildMinor = SignedNumber(text, dots[2] + 1);
  version.text = std::move(wide);
  return true;
}

// The first differing part decides, compared as a number: 11.10 is higher than 11.2.
int CompareVersions(const PlayerVersion& a, const PlayerVersion& b) {
  const std::uint32_t left[] = {a.major, a.minor, a.buildMajor, a.buildMinor};
  const std::uint32_t right[] = {b.major, b.minor, b.buildMajor, b.buildMinor};
  for (int i = 0; i < 4; ++i) {
    if (left[i] != right[i])
      return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

PlayerVersion ParseInstalledVersionText(std::u16string_view text) {
  std::string narrow = WideToUtf8(text);
  std::uint32_t parts[4] = {};
  std::size_t start = 0;
  // Missing parts stay 0, so 11.2 reads as 11.2.0.0. A trailing dot after the fourth part starts
  // an empty fifth one and gives the default version.
  for (int index = 0;; ++index) {
    std::size_t dot = narrow.find('.', start);
    std::string part =
        narrow.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (index >= 4)
      return PlayerVersion{};  // a fifth part: not a version this service understands
    parts[index] = ParseUnsignedDecimal(part.c_str());
    if (dot == std::string::npos)
      break;
    start = dot + 1;
  }
  PlayerVersion version;
  version.major = parts[0];
  version.minor = parts[1];
  version.buildMajor = parts[2];
  version.buildMinor = parts[3];
  return version;
}
