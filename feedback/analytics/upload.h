// The upload of one daily summary's report hits: one POST per hit, bounded retries with doubling
// pauses, and the rule that decides whether the file counts as sent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "feedback/analytics/report_hits.h"

// Posts one request document to the collection host; the HTTP status, 0 when none was had.
using ReportSender = std::function<int(const std::string& document)>;
// Pauses the calling thread (on the machine's clock in the service).
using UploadSleep = std::function<void(std::uint32_t seconds)>;
// The request document of a hit (a fresh visitor identifier each time).
using DocumentBuilder = std::function<std::string(const ReportHit& hit)>;

// Pauses before the retries of one failing hit: the first, then doubled each time.
inline constexpr std::uint32_t kFirstRetryPauseSeconds = 300;
// Attempts counted as below: past this count the upload stops.
inline constexpr int kMaxUploadTries = 3;

// Sends the hits in order. 2xx: accepted, the pause goes back to its first value and the try
// count to one. 0 or 400-599: counted as a try; past kMaxUploadTries the upload stops, otherwise
// the same hit is sent again after the pause, which then doubles. Any other status stops the
// upload. True when at least half of all hits were accepted; false with no hits, and false when
// the sender or the sleep throws.
bool UploadReportHits(const std::vector<ReportHit>& hits,
                      const DocumentBuilder& build,
                      const ReportSender& send,
                      const UploadSleep& sleep);
