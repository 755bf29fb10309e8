/*
 * Turns one finished Dashboard into text: an HTML page, CSV of one table, or JSON of one table or
 * all. RenderPage writes the totals itself and calls AppendTable for each table, which places
 * RenderChart's SVG above the rows and adds export links for the same days. The functions return
 * or extend strings and keep no state, so calls can come in any order. Labels and titles pass
 * through the escaper of their format; in the HTML, table ids are written as they are, so they
 * must be plain tokens.
 */
#include "tools/collector/dashboard_page.h"

#include <algorithm>
#include <cstdio>

#include "feedback/analytics/report_document.h"

namespace glint::collector {
namespace {

constexpr int kChartWidth = 640;
// The step from one bar to the next; the bar itself is drawn 4 lower, which leaves the gap.
constexpr int kBarHeight = 18;
constexpr int kLabelWidth = 220;

// Labels longer than this are cut in the chart (the table beside it shows them whole).
std::string ChartLabel(const std::string& label) {
  if (label.size() <= 32)
    return label;
  // Lengths are in bytes. label[cut] is the first byte dropped, and a byte of the form 10xxxxxx
  // there means the cut falls inside a character. With a three-byte character at bytes 30 to 32,
  // cut goes from 31 to 30 and the character is dropped whole.
  std::size_t cut = 31;
  while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80)
    --cut;  // never inside a UTF-8 sequence
  return label.substr(0, cut) + "\xE2\x80\xA6";
}

// `range` arrives escaped and opens with an ampersand, so it joins straight on to the table's id
// in both links.
void AppendTable(std::string& html, const DashboardTable& table, const std::string& range) {
  html += "<section id=\"" + table.id + "\"><h2>" + HtmlEscape(table.title) + "</h2>";
  html += RenderChart(table);
  html += "<table><thead><tr><th>" + HtmlEscape(table.label) + "</th><th>" +
          HtmlEscape(table.counts) + "</th></tr></thead><tbody>";
  for (const auto& [label, count] : table.rows) {
    html += "<tr><td class=\"label\">" + HtmlEscape(label) + "</td><td class=\"count\">" +
            std::to_string(count) + "</td></tr>";
  }
  if (table.rows.empty())
    html += "<tr><td colspan=\"2\">none</td></tr>";
  html += "</tbody></table><p class=\"exports\"><a href=\"export.csv?table=" + table.id + range +
          "\">CSV</a> <a href=\"export.json?table=" + table.id + range +
          "\">JSON</a></p></section>";
}

constexpr const char* kStyle =
    "body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse;"
    "margin:.5em 0}td,th{border-bottom:1px solid #ddd;padding:2px 8px;text-align:left}"
    "td.count{text-align:right;font-variant-numeric:tabular-nums}section{margin-bottom:2em}"
    "#totals td{font-size:1.3em}svg text{font-size:12px}";

}  // namespace

std::string HtmlEscape(std::string_view text) {
  // The five entities mean the same in HTML and in the page's inline SVG.
  return EscapeXml(text);
}

std::string CsvField(std::string_view text) {
  std::string out = "\"";
  // The empty check must come first, as front() of an empty view is undefined. The apostrophe goes
  // inside the quotes: =1+1 becomes "'=1+1".
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
    out += '\'';
  for (char c : text) {
    if (c == '"')
      out += '"';
    out += c;
  }
  return out + "\"";
}

std::string JsonString(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, because a plain char may be negative for bytes from 0x80 up: these would then
    // count as below 0x20 and be escaped, where now UTF-8 text passes through unchanged.
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || c == '<' || c == '>' || c == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Draws the first rows in the order given, so they must come sorted by falling count for these to
// be the commonest.
std::string RenderChart(const DashboardTable& table) {
  std::size_t bars = std::min(table.rows.size(), kChartBars);
  // Starts at 1 so that a chart whose counts are all zero does not divide by zero below.
  std::int64_t largest = 1;
  for (std::size_t i = 0; i < bars; ++i)
    largest = std::max(largest, table.rows[i].second);
  int height = static_cast<int>(bars) * kBarHeight + 4;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" width=\"" +
                    std::to_string(kChartWidth) + "\" height=\"" + std::to_string(height) +
                    "\" role=\"img\" aria-label=\"" + HtmlEscape(table.title) + "\">";
  // The 60 keeps room for the count written after a bar, which leaves 640 - 220 - 60 = 360 for the
  // longest. Counts of 200 and 50 give bars 360 and 50 * 360 / 200 = 90 wide; the product is
  // 64-bit, so it can pass the range of an int.
  const int span = kChartWidth - kLabelWidth - 60;
  for (std::size_t i = 0; i < bars; ++i) {
    const auto& [label, count] = table.rows[i];
    int y = static_cast<int>(i) * kBarHeight + 2;
    auto width = static_cast<int>(std::max<std::int64_t>(0, count) * span / largest);
    svg += "<text x=\"0\" y=\"" + std::to_string(y + 13) + "\">" + HtmlEscape(ChartLabel(label)) +
           "</text><rect x=\"" + std::to_string(kLabelWidth) + "\" y=\"" + std::to_string(y) +
           "\" width=\"" + std::to_string(std::max(width, 1)) + "\" height=\"" +
           std::to_string(kBarHeight - 4) + "\" fill=\"#3b7dd8\"/><text x=\"" +
           std::to_string(kLabelWidth + width + 6) + "\" y=\"" + std::to_string(y + 13) + "\">" +
           std::to_string(count) + "</text>";
  }
  return svg + "</svg>";
}

std::string RenderPage(const Dashboard& dashboard) {
  std::string range =
      "&amp;from=" + HtmlEscape(dashboard.from) + "&amp;to=" + HtmlEscape(dashboard.to);
  std::string html =
      "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Glint Player "
      "feedback</title><style>";
  html += kStyle;
  html += "</style></head><body><h1>Glint Player feedback</h1>";
  html += "<form method=\"get\">Days from <input name=\"from\" type=\"date\" value=\"" +
          HtmlEscape(dashboard.from) + "\"> to <input name=\"to\" type=\"date\" value=\"" +
          HtmlEscape(dashboard.to) + "\"> <button>Show</button></form>";
  html += "<section><h2>Totals</h2><table id=\"totals\"><tbody>";
  html += "<tr><th>documents</th><td class=\"count\" id=\"documents\">" +
          std::to_string(dashboard.documents) + "</td></tr>";
  html += "<tr><th>report hits stored</th><td class=\"count\" id=\"hits\">" +
          std::to_string(dashboard.hits) + "</td></tr>";
  html += "<tr><th>rejected</th><td class=\"count\" id=\"rejected\">" +
          std::to_string(dashboard.rejected) + "</td></tr>";
  // range opens with the five characters of an escaped ampersand; no parameter stands before it
  // here, so they are cut off.
  html += "</tbody></table><p class=\"exports\"><a href=\"export.json?" + range.substr(5) +
          "\">everything as JSON</a></p></section>";
  for (const DashboardTable& table : dashboard.tables)
    AppendTable(html, table, range);
  return html + "</body></html>\n";
}

std::string RenderCsv(const DashboardTable& table) {
  std::string csv = CsvField(table.label) + "," + CsvField(table.counts) + "\r\n";
  for (const auto& [label, count] : table.rows)
    csv += CsvField(label) + "," + std::to_string(count) + "\r\n";
  return csv;
}

namespace {

std::string JsonTable(const DashboardTable& table) {
  std::string json =
      "{\"id\":" + JsonString(table.id) + ",\"title\":" + JsonString(table.title) + ",\"rows\":[";
  for (std::size_t i = 0; i < table.rows.size(); ++i) {
    if (i)
      json += ",";
    json += "{\"label\":" + JsonString(table.rows[i].first) +
            ",\"count\":" + std::to_string(table.rows[i].second) + "}";
  }
  return json + "]}";
}

}  // namespace

// A null table asks for the whole dashboard; a given one yields its id, title and rows, without
// the days or the totals.
std::string RenderJson(const Dashboard& dashboard, const DashboardTable* table) {
  if (table)
    return JsonTable(*table) + "\n";
  std::string json = "{\"from\":" + JsonString(dashboard.from) +
                     ",\"to\":" + JsonString(dashboard.to) +
                     ",\"documents\":" + std::to_string(dashboard.documents) +
                     ",\"hits\":" + std::to_string(dashboard.hits) +
                     ",\"rejected\":" + std::to_string(dashboard.rejected) + ",\"tables\":[";
  for (std::size_t i = 0; i < dashboard.tables.size(); ++i) {
    if (i)
      json += ",";
    json += JsonTable(dashboard.tables[i]);
  }
  return json + "]}\n";
}

}  // namespace glint::collector
