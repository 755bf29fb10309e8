// UTF-8 / UTF-16 conversion through the system's code-page calls, and decimal text, for the
// common layer and the programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Converts UTF-8 to UTF-16; ill-formed bytes become U+FFFD as the system conversion does.
std::u16string Utf8ToWide(std::string_view utf8);
// Converts UTF-16 to UTF-8; false when the system conversion fails.
[[nodiscard]] bool WideToUtf8(std::u16string_view wide, std::string& utf8);
std::string WideToUtf8(std::u16string_view wide);
std::u16string WideNumber(std::uint64_t value);
