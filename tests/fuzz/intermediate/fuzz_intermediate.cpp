// Fuzz target over whole intermediate files: extraction and folding into the aggregate, then
// each entry through its daily summary text (which must read back as the same entry), its
// report hits and their documents.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "feedback/analytics/extraction.h"
#include "feedback/analytics/report_document.h"
#include "feedback/analytics/report_hits.h"
#include "feedback/analytics/summary_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const ApiCodeMap api;
  static const std::string os_name = "Windows 10";
  static const std::string os_type = "x86_64";
  std::size_t traced = 0;
  TraceBuffer trace([&traced](std::string_view text) { traced += text.size(); });
  ExtractionSettings settings{api, os_name, os_type, trace};
  AnalyticsAggregate aggregate;
  ExtractRecords(data, size, settings, aggregate);
  for (const auto& [key, entry] : aggregate) {
    ParsedSummary parsed = ParseDailySummary(FormatDailySummary(key, entry), trace);
    if (parsed.state != SummaryState::kUnsent || !(parsed.entry == entry) ||
        parsed.key.user_agent != key.user_agent ||
        parsed.key.player_version != key.player_version ||
        parsed.key.render_mode != key.render_mode)
      __builtin_trap();
    std::vector<ReportHit> hits;
    BuildReportHits(key, entry, hits, trace);
    for (const ReportHit& hit : hits)
      (void)BuildReportRequest(hit, "00000000-0000-4000-8000-000000000000");
  }
  return 0;
}
