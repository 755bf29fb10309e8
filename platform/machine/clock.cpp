#include "platform/machine/clock.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/machine/machine.h"

namespace glint::machine {
namespace {

std::int64_t HostNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct Anchor {
  std::int64_t host_ns;
  std::int64_t emulated_ns;
  double scale;
};

Anchor ReadAnchor() {
  IniDocument profile = Profile();
  auto number = [&](const char* key, long long fallback) {
    auto value = profile.Get("clock", key);
    return value ? std::stoll(*value) : fallback;
  };
  Anchor anchor{};
  try {
    anchor.host_ns = number("anchor_host_ns", 0);
    anchor.emulated_ns = number("anchor_emulated_ns", 0);
    auto scale = profile.Get("clock", "scale");
    anchor.scale = scale ? std::stod(*scale) : 1.0;
  } catch (...) {
    anchor = {0, 0, 1.0};  // a damaged clock section runs at host time
  }
  if (!(anchor.scale > 0))
    anchor.scale = 1.0;
  return anchor;
}

std::int64_t EmulatedAt(const Anchor& anchor, std::int64_t host_ns) {
  return anchor.emulated_ns +
         static_cast<std::int64_t>(static_cast<double>(host_ns - anchor.host_ns) * anchor.scale);
}

std::string FormatScale(double scale) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", scale);
  return text;
}

bool WriteAnchor(const Anchor& anchor) {
  return UpdateProfile({{"clock", "anchor_host_ns", std::to_string(anchor.host_ns)},
                        {"clock", "anchor_emulated_ns", std::to_string(anchor.emulated_ns)},
                        {"clock", "scale", FormatScale(anchor.scale)}});
}

// The anchor as of the profile's current revision. Every file write stamps its time through
// here, so the anchor is parsed once per change of machine.ini, not once per call.
Anchor CurrentAnchor() {
  struct Cache {
    std::mutex mutex;
    std::uint64_t revision = 0;  // revisions start at 1 once the profile has been read
    Anchor anchor{0, 0, 1.0};
  };
  static Cache* cache = new Cache();
  std::uint64_t revision = ProfileRevision();
  std::lock_guard lock(cache->mutex);
  if (cache->revision != revision) {
    // Read after the revision: should the profile change in between, the newer anchor is kept
    // under the older number and the next call reads it once more.
    cache->anchor = ReadAnchor();
    cache->revision = revision;
  }
  return cache->anchor;
}

}  // namespace

std::int64_t EmulatedNowNs() {
  return EmulatedAt(CurrentAnchor(), HostNowNs());
}

double ClockScale() {
  return CurrentAnchor().scale;
}

std::int64_t RealSpanNs(std::int64_t emulated_ns) {
  return static_cast<std::int64_t>(static_cast<double>(emulated_ns) / ClockScale());
}

std::int32_t TimeZoneBiasMinutes() {
  return static_cast<std::int32_t>(ProfileInt("time", "bias_minutes", 0));
}

bool SetClock(std::int64_t emulated_now_ns) {
  MachineLock lock("clock");
  Anchor anchor = ReadAnchor();
  anchor.host_ns = HostNowNs();
  anchor.emulated_ns = emulated_now_ns;
  return WriteAnchor(anchor);
}

bool AdvanceClock(std::int64_t emulated_ns) {
  MachineLock lock("clock");
  Anchor anchor = ReadAnchor();
  std::int64_t host = HostNowNs();
  anchor.emulated_ns = EmulatedAt(anchor, host) + emulated_ns;
  anchor.host_ns = host;
  return WriteAnchor(anchor);
}

bool SetClockScale(double scale) {
  if (!(scale > 0))
    return false;
  MachineLock lock("clock");
  Anchor anchor = ReadAnchor();
  std::int64_t host = HostNowNs();
  anchor.emulated_ns = EmulatedAt(anchor, host);  // keep the present continuous
  anchor.host_ns = host;
  anchor.scale = scale;
  return WriteAnchor(anchor);
}

}  // namespace glint::machine
