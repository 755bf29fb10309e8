#include "feedback/service/analytics_wiring.h"

#include <cstdio>

#include "common/uuid_text.h"
#include "feedback/runtime/date_text.h"
#include "feedback/runtime/feedback_https_client.h"
#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/feedback_storage.h"
#include "feedback/runtime/system_description.h"
#include "feedback/service/event_reports.h"
#include "platform/windows.h"

namespace {

// Where the collection host takes report requests.
constexpr char kReportPath[] = "/b/ss//6";

}  // namespace

void WriteTrace(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

namespace {

// A service has no console: unless something connected its standard output, nobody can read the
// per-record trace, so it is not even formatted. Asked once, when the environment is made.
bool StandardOutputConnected() {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  return output != nullptr && output != INVALID_HANDLE_VALUE;
}

}  // namespace

int PostReportDocument(const std::string& document) {
  FeedbackHttpsClient client(GLINT_FEEDBACK_COLLECTION_HOST, kReportPath);
  (void)client.Request("POST", document);
  CountUploadAnswer(client.status());
  return client.status();
}

AnalyticsEnvironment MakeAnalyticsEnvironment() {
  AnalyticsEnvironment environment;
  const std::string intermediate = GetPlayerDataFolder("FeedbackData\\Intermediate");
  environment.list_intermediate_files = [intermediate] {
    return ListIntermediateFiles(intermediate);
  };
  environment.feedback_data_folder = GetPlayerDataFolder("FeedbackData");
  environment.hold_folder = HoldFeedbackFolder;
  environment.list_daily_summary_files = [] { return ListDailySummaryFiles(); };
  environment.today = [] { return FormatNow("%Y-%m-%d"); };
  environment.os_name = GetOsName();
  environment.os_type = GetOsType();
  environment.new_uuid = [] { return NewUuidText(); };
  environment.send_report = PostReportDocument;
  environment.sleep = [](std::uint32_t seconds) { Sleep(seconds * 1000u); };
  if (StandardOutputConnected())
    environment.trace = WriteTrace;
  return environment;
}
