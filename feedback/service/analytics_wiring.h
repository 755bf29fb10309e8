// What the sender's analytics take from the rest of the service: the storage listings and the
// data folder of this run's user, dates and the system description, fresh visitor ids, the
// upload of report documents to the collection host, and pauses on the machine's clock.
#pragma once

#include <string>
#include <string_view>

#include "feedback/analytics/analytics_environment.h"

// Built once the user's profile is known (the sender starts after that), so every path of the
// run names the same data folder.
AnalyticsEnvironment MakeAnalyticsEnvironment();

// The service's trace: standard output (its output file), written at once.
void WriteTrace(std::string_view text);

// Posts one report document to the collection host's report path; the HTTP status, 0 when no
// answer came. Throws when the client cannot be made (the upload then counts as failed).
int PostReportDocument(const std::string& document);
