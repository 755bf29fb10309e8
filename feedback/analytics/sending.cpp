// The sending pass: unsent daily summaries read back, cut into hits, uploaded and marked.
#include "common/api_text.h"
#include "common/held_entry.h"
#include "feedback/analytics/analytics_files.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/report_document.h"
#include "feedback/analytics/summary_text.h"
#include "feedback/analytics/upload.h"

using namespace analytics_files;

namespace {

constexpr std::string_view kSentLine = "#status=true\r\n";

}  // namespace

void FeedbackAnalytics::SendDailySummaryFiles() {
  sending_figures_ = {};
  // Summaries are read, written and renamed only in the folder that was checked.
  std::shared_ptr<void> tree = HoldFolder(environment_.feedback_data_folder);
  if (!tree)
    return;
  bool go_on = true;
  for (const std::string& name : environment_.list_daily_summary_files()) {
    SendOne(name, go_on);
    if (!go_on)
      return;
  }
}

void FeedbackAnalytics::SendOne(const std::string& name, bool& go_on) {
  if (accepted_unmarked_.count(name) != 0) {
    if (sending_figures_.Marked(name, MarkSent(name), GetLastError()))
      accepted_unmarked_.erase(name);
    return;
  }
  std::string content;
  // Read as itself (never through a link or a second name), and only up to what a pass writes.
  if (!ReadWholeFile(JoinWide(folder_, Wide(name)), kMaxSummaryFileSize, content))
    return;
  TraceBuffer trace(environment_.trace);
  ParsedSummary summary = ParseDailySummary(content, trace);
  content = std::string();
  if (summary.state != SummaryState::kUnsent)
    return;
  hits_.clear();
  BuildReportHits(summary.key, summary.entry, hits_, trace);
  trace.Flush();
  // A summary without anything to report counts as sent: left unmarked it would stop every
  // later sending pass at its place until retention removed it.
  if (!hits_.empty()) {
    auto build = [this](const ReportHit& hit) {
      return BuildReportRequest(hit, environment_.new_uuid());
    };
    if (!UploadReportHits(hits_, build, environment_.send_report, environment_.sleep)) {
      go_on = false;
      sending_figures_.upload_failed = name;
      return;
    }
  }
  if (!sending_figures_.Marked(name, MarkSent(name), GetLastError()))
    accepted_unmarked_.insert(name);
}

bool FeedbackAnalytics::MarkSent(const std::string& name) {
  const std::u16string path = JoinWide(folder_, Wide(name));
  const std::u16string temporary = JoinWide(folder_, kMarkingPrefix + Wide(name));
  ScopedHandle source(OpenForReading(path));
  FILETIME created{};
  LARGE_INTEGER size{};
  if (!source.valid() || !GetFileTime(source.get(), &created, nullptr, nullptr) ||
      !GetFileSizeEx(source.get(), &size) || size.QuadPart < 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kMaxSummaryFileSize)
    return false;
  ScopedHandle target(CreateNewFile(temporary));
  if (!target.valid()) {
    DWORD error = GetLastError();
    (void)DeleteHeldEntry(temporary);
    SetLastError(error);
    return false;
  }
  bool written = true;
  bool copied = WriteAll(target.get(), kSentLine) &&
                ReadInPieces(source.get(), static_cast<std::uint64_t>(size.QuadPart),
                             [&](const char* bytes, DWORD n) {
                               written = written && WriteAll(target.get(), {bytes, n});
                             }) &&
                written && SetFileTime(target.get(), &created, nullptr, nullptr) &&
                FlushFileBuffers(target.get());
  source.Close();
  // The replacement is one rename, of the file just written through its own handle: a crash
  // leaves the unsent or the sent file, never half of one.
  if (!copied || !RenameThroughHandle(target.get(), path, true)) {
    DWORD error = GetLastError();
    (void)DeleteThroughHandle(target.get());
    SetLastError(error);
    return false;
  }
  return true;
}
