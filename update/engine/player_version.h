// The version value of the update engine: four unsigned numbers and, for versions read from a
// manifest, the text they were written as.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PlayerVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t buildMajor = 0;
  std::uint32_t buildMinor = 0;
  // The version as written in the manifest; empty for versions built from numbers or read from
  // the registry. Never longer than kMaxVersionTextLength.
  std::u16string text;

  bool IsZero() const { return major == 0 && minor == 0 && buildMajor == 0 && buildMinor == 0; }
};

inline constexpr std::size_t kMaxVersionTextLength = 31;

// Four dotted numbers, each read like strtol (leading blanks and a sign accepted, reading
// stops at the first non-digit, no digits give 0, negatives wrap to unsigned). Anything after
// the fourth number is ignored. Fails when the text has fewer than three dots, and also when it
// is longer than 31 characters: such a text cannot be held in `text`, so it is treated as an
// unreadable version rather than cut short.
[[nodiscard]] bool ParseVersionText(std::string_view utf8, PlayerVersion& version);

// -1, 0 or 1 by the four numbers in order; `text` plays no part.
int CompareVersions(const PlayerVersion& a, const PlayerVersion& b);

// The C library's decimal conversions as a 32-bit program has them: strtol (leading blanks and
// one sign, stops at the first non-digit, no digits give 0, saturates at the 32-bit range) and
// strtoul (the same, a minus sign negates modulo 2^32, saturates at 0xFFFFFFFF).
std::int32_t ParseSignedDecimal(const char* text);
std::uint32_t ParseUnsignedDecimal(const char* text);

// The installed version as the registry's "Version" value writes it: parts split at ".", the
// first four read like strtoul (an empty or missing part gives 0); a fifth part makes the whole
// version 0.0.0.0.
PlayerVersion ParseInstalledVersionText(std::u16string_view text);
