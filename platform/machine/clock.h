// The machine's clock. Emulated time runs from an anchor at a scale:
//   now = anchor_emulated + (host_now - anchor_host) * scale
// so that at scale 3600 an emulated hour passes in a real second, for every process of the
// machine alike. The anchor lives in machine.ini ([clock]) and is re-read when it changes, so a
// jump made by the machine tool reaches running programs.
#pragma once

#include <cstdint>

namespace glint::machine {

// Nanoseconds since 1970-01-01 UTC, emulated.
std::int64_t EmulatedNowNs();
double ClockScale();
// Real nanoseconds for a span of emulated nanoseconds at the current scale.
std::int64_t RealSpanNs(std::int64_t emulated_ns);
// The time zone's bias in minutes (UTC = local time + bias, as Windows defines it).
std::int32_t TimeZoneBiasMinutes();

[[nodiscard]] bool SetClock(std::int64_t emulated_now_ns);
[[nodiscard]] bool AdvanceClock(std::int64_t emulated_ns);
[[nodiscard]] bool SetClockScale(double scale);

}  // namespace glint::machine
