// Times and spans as the machine tool reads and prints them.
#pragma once

#include <cstdint>
#include <string>

#include "tools/cli/cli.h"

namespace glint::tools {

// "2026-12-15T09:30:00Z" (UTC), the whole text and nothing else.
[[nodiscard]] bool ParseUtc(const std::string& text, std::int64_t& ns);
std::string FormatUtc(std::int64_t ns);
// "90s", "15m", "3h", "2d" or plain seconds; not negative, at most 100 years.
[[nodiscard]] bool ParseSpan(const std::string& text, std::int64_t& ns);

CLI::Validator UtcTime();
CLI::Validator Span();

}  // namespace glint::tools
