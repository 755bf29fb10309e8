// Fuzz target over the collector's reading of a report document: any bytes are either refused
// with a reason or give a report whose items are all known and whose counts are in range.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tools/collector/report_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace glint::collector;
  Report report;
  ParseOutcome outcome =
      ParseReport(std::string_view(reinterpret_cast<const char*>(data), size), report);
  if (!outcome.ok) {
    if (outcome.reason.empty())
      std::abort();
    return 0;
  }
  for (const std::string& item : report.items) {
    if (!IsKnownItem(item))
      std::abort();
  }
  if (report.event1 < 0 || report.event1 > 0x7FFFFFFF || report.event2 < 0 ||
      report.event2 > 0x7FFFFFFF || report.key.user_agent.size() > kMaxKeyText)
    std::abort();
  return 0;
}
