// The dashboard's tables, made from the aggregate of a range of days: each a list of (label,
// count), commonest first. The page, its charts and the exports all show these same tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/collector/report_database.h"

namespace glint::collector {

struct DashboardTable {
  std::string id;      // in URLs and element ids: letters and '-' only
  std::string title;   // "API use", ...
  std::string label;   // the first column's heading
  std::string counts;  // the second column's heading
  std::vector<std::pair<std::string, std::int64_t>> rows;
};

struct Dashboard {
  std::string from, to;  // the range of days
  std::int64_t documents = 0, hits = 0, rejected = 0;
  std::vector<DashboardTable> tables;
  const DashboardTable* Find(std::string_view id) const;
};

Dashboard MakeDashboard(const Summary& summary, std::string from, std::string to);

// The family of a browser from its user agent text ("Other" when none is recognised).
std::string BrowserFamily(std::string_view user_agent);

}  // namespace glint::collector
