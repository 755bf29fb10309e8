// Fuzz target over the sending pass's reading of a daily summary file: any bytes are read, cut
// into report hits and turned into documents; whatever was read, written out again as a summary,
// reads back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "feedback/analytics/report_document.h"
#include "feedback/analytics/report_hits.h"
#include "feedback/analytics/summary_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TraceBuffer trace(TraceSink{});
  std::string_view content(reinterpret_cast<const char*>(data), size);
  ParsedSummary parsed = ParseDailySummary(content, trace);
  if (parsed.state != SummaryState::kUnsent)
    return 0;
  std::vector<ReportHit> hits;
  BuildReportHits(parsed.key, parsed.entry, hits, trace);
  for (const ReportHit& hit : hits)
    (void)BuildReportRequest(hit, "00000000-0000-4000-8000-000000000000");

  // Only positive counts are written; the rest reads back as it was.
  for (std::int32_t& count : parsed.entry.counts) {
    if (count < 0)
      count = 0;
  }
  ParsedSummary again = ParseDailySummary(FormatDailySummary(parsed.key, parsed.entry), trace);
  if (again.state != SummaryState::kUnsent || !(again.entry == parsed.entry) ||
      again.key.user_agent != parsed.key.user_agent ||
      again.key.player_version != parsed.key.player_version ||
      again.key.render_mode != parsed.key.render_mode || again.key.os_name != parsed.key.os_name ||
      again.key.os_type != parsed.key.os_type)
    __builtin_trap();
  return 0;
}
