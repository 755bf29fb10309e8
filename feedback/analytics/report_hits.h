// Cutting one daily summary entry into report hits: each hit carries one list of items with one
// count (event1) and one list of log texts with a second count (event2), so that the event1
// values of the hits that list an item add up to its count and every log text travels exactly
// once with its own count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "feedback/analytics/analytics_types.h"
#include "feedback/analytics/trace.h"

struct ReportHit {
  std::string os_name;
  std::string os_type;
  std::string player_version;
  std::string render_mode;
  std::string list;  // item names joined by "|"
  std::int32_t event1 = 0;
  std::string logs;  // log texts joined by "|", unescaped
  std::int32_t event2 = 0;
  std::string user_agent;
};

// Log texts one hit carries at most.
inline constexpr std::size_t kLogTextsPerHit = 250;

// Appends the hits of one entry to `hits`. Items and log texts whose count is not positive are
// never reported. Items of equal count are listed in item order (APIs by code, then script
// versions, then GLM versions). The two script-version counts are traced as "count flag".
void BuildReportHits(const AnalyticsKey& key,
                     const AnalyticsEntry& entry,
                     std::vector<ReportHit>& hits,
                     TraceBuffer& trace);
