// How wide a UTF-8 text shows in a terminal, so that columns line up for any user name: bytes
// would count "Jörg" as five and "山田" as six, where a terminal shows four and four.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace glint::tools {

// Columns the text takes: two for East Asian wide and full-width characters, none for combining
// marks, one for every other character (invalid UTF-8 counts one a byte).
std::size_t DisplayWidth(std::string_view utf8);
// The text followed by blanks up to `width` columns, and at least one blank.
std::string PadToWidth(std::string_view utf8, std::size_t width);

}  // namespace glint::tools
