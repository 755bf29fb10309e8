// Reading a report document from an untrusted body. The document's form is fixed: its elements
// in one order, no attributes, no DTD (so no entity can be declared, internal or external), no
// processing instruction, well-formed UTF-8, and numbers in range. Anything else is refused as a
// whole: nothing of a refused document is kept.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tools/collector/report.h"

namespace glint::collector {

// The largest body taken. A hit lists at most 394 items (about 2.4 KB with separators) and up to
// 250 log texts; 1 MiB leaves each of those texts about 4 KB even when every byte is escaped as
// a six-byte entity, far beyond what players log. A longer body is refused before it is read.
inline constexpr std::size_t kMaxReportBody = 1024 * 1024;
// The five texts of the key, each; longer is refused (user agents run to a few hundred bytes).
inline constexpr std::size_t kMaxKeyText = 2048;

struct ParseOutcome {
  bool ok = false;
  std::string reason;  // why the document was refused, for the collector's own log
};

// Fills `report` from `body`; on refusal `report` is unspecified.
[[nodiscard]] ParseOutcome ParseReport(std::string_view body, Report& report);

}  // namespace glint::collector
