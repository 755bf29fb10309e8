// The XML request document of one report hit.
#pragma once

#include <string>
#include <string_view>

#include "feedback/analytics/report_hits.h"

// The constant that begins every document.
// A constant, not a std::string object: nothing here is destroyed at process exit while the
// sender thread may still be building a request.
inline constexpr std::string_view kReportRequestHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><sc_Xml_Ver>1.0</sc_Xml_Ver>"
    "<reportSuiteID>aitesselglintwispprod</reportSuiteID>";

// Replaces each of " & ' < > by its entity; every other byte is copied.
std::string EscapeXml(std::string_view text);

// Makes any bytes fit for XML character data: ill-formed UTF-8 (and the two non-characters
// U+FFFE and U+FFFF) becomes U+FFFD, control characters XML does not allow are dropped (tab,
// line feed and carriage return stay), then the five special characters are escaped. The texts
// come from players, so none of them may change the document's structure.
std::string XmlText(std::string_view text);

// The request body for one hit, with `visitor_id` (a fresh UUID text per document).
std::string BuildReportRequest(const ReportHit& hit, std::string_view visitor_id);
