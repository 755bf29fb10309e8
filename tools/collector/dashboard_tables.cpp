/*
 * Turns a Summary, such as ReportDatabase::Read fills, into the nine tables of the dashboard.
 * MakeDashboard first adds counts up in maps keyed by label, through SplitItems for the items and
 * PerKey for the report keys, and Table then turns each map into sorted rows. No state is kept
 * between calls.
 */
#include "tools/collector/dashboard_tables.h"

#include <algorithm>
#include <array>
#include <functional>
#include <map>

#include "feedback/analytics/api_name_table.h"

namespace glint::collector {
namespace {

using Counts = std::map<std::string, std::int64_t>;

DashboardTable Table(std::string id,
                     std::string title,
                     std::string label,
                     std::string counts,
                     const Counts& values) {
  DashboardTable table{std::move(id), std::move(title), std::move(label), std::move(counts), {}};
  // The map hands its rows over in label order, which the stable sort keeps among equal counts:
  // a=2, b=5, c=2 becomes b, a, c. Labels compare as text, so "10" comes before "2".
  table.rows.assign(values.begin(), values.end());
  // Commonest first; equal counts by label, so the same data always gives the same page.
  std::stable_sort(table.rows.begin(), table.rows.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  return table;
}

// API codes by name, GLM versions and script versions from the items' counts.
void SplitItems(const Summary& summary, Counts& apis, Counts& glm, Counts& scripts) {
  const auto& names = ApiNameTable();
  for (const auto& [item, count] : summary.items) {
    // The prefixes are tested first because std::stoi throws on text that starts with a letter.
    // "GLM12" counts under "12", "CS2" under "2" and "5" under names[4]; a number outside 1 to
    // kApiCount is left out.
    if (item.starts_with("GLM"))
      glm[item.substr(3)] += count;
    else if (item.starts_with("CS"))
      scripts[item.substr(2)] += count;
    else if (int code = std::stoi(item); code >= 1 && code <= kApiCount)
      apis[names[static_cast<std::size_t>(code - 1)]] += count;
  }
}

// Keys that share the chosen field are merged: two keys with the same os but different browsers,
// with 3 and 4 hits, give one row of 7.
Counts PerKey(const Summary& summary, const std::function<std::string(const ReportKey&)>& field) {
  Counts counts;
  for (const auto& entry : summary.keys)
    counts[field(entry.key)] += entry.hits;
  return counts;
}

}  // namespace

// The pointer leads into `tables`, so it holds only while the Dashboard lives and that vector is
// unchanged.
const DashboardTable* Dashboard::Find(std::string_view id) const {
  for (const DashboardTable& table : tables) {
    if (table.id == id)
      return &table;
  }
  return nullptr;
}

// The first token found in the table's order wins, wherever it stands in the text: one with
// "Chrome/", "Safari/" and "Edg/" gives Edge. "Edg/" does not match inside "Edge/", so both need
// an entry.
std::string BrowserFamily(std::string_view ua) {
  // Order matters: browsers built on another engine name that engine's token too.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTokens = {{
      {"Edg/", "Edge"},
      {"Edge/", "Edge"},
      {"OPR/", "Opera"},
      {"Opera", "Opera"},
      {"Firefox/", "Firefox"},
      {"Chrome/", "Chrome"},
      {"Safari/", "Safari"},
      {"Trident/", "Internet Explorer"},
      {"MSIE ", "Internet Explorer"},
  }};
  for (const auto& [token, family] : kTokens) {
    if (ua.find(token) != std::string_view::npos)
      return std::string(family);
  }
  return "Other";
}

Dashboard MakeDashboard(const Summary& summary, std::string from, std::string to) {
  Dashboard dashboard;
  dashboard.from = std::move(from);
  dashboard.to = std::move(to);
  dashboard.hits = summary.hits;
  dashboard.rejected = summary.rejected;
  // A stored document adds either one hit or one rejection, never both, so the sum counts each
  // once.
  dashboard.documents = summary.hits + summary.rejected;
  Counts apis, glm, scripts, logs;
  SplitItems(summary, apis, glm, scripts);
  for (const auto& [text, count] : summary.logs)
    logs[text] += count;
  auto& tables = dashboard.tables;
  tables.push_back(Table("api", "API use", "API", "uses", apis));
  tables.push_back(Table("glm", "GLM versions", "GLM version", "sessions", glm));
  tables.push_back(Table("script", "Script versions", "script version", "sessions", scripts));
  tables.push_back(Table("player", "Player versions", "player version", "reports",
                         PerKey(summary, [](const ReportKey& k) { return k.player_version; })));
  tables.push_back(Table("os", "Operating systems", "OS", "reports",
                         PerKey(summary, [](const ReportKey& k) { return k.os; })));
  tables.push_back(Table("os-type", "OS types", "OS type", "reports",
                         PerKey(summary, [](const ReportKey& k) { return k.os_type; })));
  tables.push_back(
      Table("browser", "Browser families", "browser", "reports",
            PerKey(summary, [](const ReportKey& k) { return BrowserFamily(k.user_agent); })));
  tables.push_back(Table("render-mode", "Render modes", "render mode", "reports",
                         PerKey(summary, [](const ReportKey& k) { return k.render_mode; })));
  tables.push_back(Table("logs", "Commonest log texts", "log text", "count", logs));
  return dashboard;
}

}  // namespace glint::collector
