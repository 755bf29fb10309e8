// Planting files with chosen time stamps on the test's machine, so that age rules can be tested
// at their exact boundaries. Times are FILETIME ticks (100 ns since 1601, UTC).
#pragma once

#include <cstdint>
#include <string>

namespace glint::testing {

inline constexpr std::uint64_t kTicksPerSecond = 10000000;
inline constexpr std::uint64_t kTicksPerDay = 86400 * kTicksPerSecond;

// The machine's emulated present as FILETIME ticks.
std::uint64_t NowTicks();
// Creates (or replaces) a file with `content` and gives it the creation and last-write times
// (the last-access time follows the last write). False when the file cannot be written.
[[nodiscard]] bool PlantFile(const std::u16string& path,
                             const std::string& content,
                             std::uint64_t creation_ticks,
                             std::uint64_t last_write_ticks);

}  // namespace glint::testing
