// Everything the analytics code takes from the rest of the feedback service. The service body
// fills it from its runtime (storage listings, dates, system description, the HTTPS client and
// the machine's clock); tests fill it with stand-ins.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "feedback/analytics/trace.h"
#include "feedback/analytics/upload.h"

struct AnalyticsEnvironment {
  // UTF-8 paths of the intermediate files of past days' folders (today's are never listed).
  std::function<std::vector<std::string>()> list_intermediate_files;
  // UTF-8 path of the "FeedbackData" folder, fixed for the run.
  std::string feedback_data_folder;
  // Holds a folder of the feedback tree (and every folder from the profile down to it) while
  // the result lives, so that paths below it keep naming what was checked; null when it cannot
  // be held safely (missing, or a link on the way). Left empty, folders are used as they are
  // (tests on plain folders).
  std::function<std::shared_ptr<void>(const std::string& folder)> hold_folder;
  // Names (not paths) of the files in that folder whose names begin with "FeedbackData".
  std::function<std::vector<std::string>()> list_daily_summary_files;
  // Today's local date as "%Y-%m-%d".
  std::function<std::string()> today;
  // Operating system name and architecture texts.
  std::string os_name;
  std::string os_type;
  // A fresh UUID text (36 lower-case characters, 8-4-4-4-12) for each report document.
  std::function<std::string()> new_uuid;
  // Posts a report document, pauses between retries.
  ReportSender send_report;
  UploadSleep sleep;
  // Diagnostic trace (standard output in the service); may be left empty.
  TraceSink trace;
};
