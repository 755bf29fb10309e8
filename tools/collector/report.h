// One report document as the collector takes it: the key of the entry it came from, the items it
// lists with their shared count (event1) and the log texts it carries with theirs (event2).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace glint::collector {

struct ReportKey {
  std::string os;
  std::string os_type;
  std::string player_version;
  std::string render_mode;
  std::string user_agent;
  bool operator==(const ReportKey&) const = default;
};

struct Report {
  ReportKey key;
  std::vector<std::string> items;  // "1".."137", "CS2", "CS3", "GLM1".."GLM255"
  std::int64_t event1 = 0;
  std::vector<std::string> logs;  // log texts as the player sent them
  std::int64_t event2 = 0;
};

// Items a report can list: the API codes 1 to kApiItems, the two script versions and the GLM
// versions 1 to 255, written as the feedback service writes them.
inline constexpr int kApiItems = 137;
[[nodiscard]] bool IsKnownItem(std::string_view item);

}  // namespace glint::collector
