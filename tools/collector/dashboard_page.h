// The dashboard as a person and a program read it: an HTML page with a bar chart per table drawn
// as SVG on the server (the page runs no script), and each table as CSV or JSON. Every text is
// escaped for where it goes: log texts and user agents are chosen by whoever sends reports.
#pragma once

#include <string>
#include <string_view>

#include "tools/collector/dashboard_tables.h"

namespace glint::collector {

std::string RenderPage(const Dashboard& dashboard);
// The bar chart of one table (at most kChartBars bars, the commonest).
std::string RenderChart(const DashboardTable& table);
inline constexpr std::size_t kChartBars = 12;

std::string RenderCsv(const DashboardTable& table);
// The totals and every table, or only `table` when given.
std::string RenderJson(const Dashboard& dashboard, const DashboardTable* table);

// Text for HTML and SVG character data and attribute values.
std::string HtmlEscape(std::string_view text);
// One CSV field: always quoted, quotes doubled, and a leading = + - @ tab or CR made inert with
// an apostrophe so that a spreadsheet never takes a sent text for a formula.
std::string CsvField(std::string_view text);
// A JSON string literal; <, > and & as \u escapes so that it is safe inside HTML too.
std::string JsonString(std::string_view text);

}  // namespace glint::collector
