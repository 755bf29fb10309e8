// The processing pass: intermediate files into the aggregate, the aggregate into daily summary
// files.
#include <string_view>

#include "common/api_text.h"
#include "feedback/analytics/analytics_files.h"
#include "feedback/analytics/extraction.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/summary_text.h"

using namespace analytics_files;

namespace {

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

FeedbackAnalytics::FeedbackAnalytics(AnalyticsEnvironment environment)
    : environment_(std::move(environment)), folder_(Wide(environment_.feedback_data_folder)) {}

void FeedbackAnalytics::ProcessIntermediateFolder() {
  RemoveUnfinishedFiles();
  std::vector<std::string> paths = environment_.list_intermediate_files();
  processing_figures_ = {.ran = !paths.empty()};
  if (paths.empty())
    return;
  aggregate_.clear();
  std::vector<std::u16string> finished;
  for (const std::string& path : paths) {
    if (std::optional<std::u16string> done = ProcessIntermediateFile(path))
      finished.push_back(std::move(*done));
  }
  processing_figures_.entries = aggregate_.size();
  if (aggregate_.empty() || WriteDailySummaryFiles()) {
    for (const std::u16string& path : finished)
      (void)DeleteFileW(ApiText(path));
  }
  aggregate_.clear();
}

std::optional<std::u16string> FeedbackAnalytics::ProcessIntermediateFile(const std::string& path) {
  std::u16string wide = Wide(path);
  if (EndsWith(wide, kDecodingSuffix)) {
    ++processing_figures_.interrupted_files;
    return wide;
  }
  ScopedHandle file(OpenForReading(wide));
  if (!file.valid()) {
    // Still written by an open connection: its bytes are not complete yet.
    if (GetLastError() == ERROR_SHARING_VIOLATION)
      return std::nullopt;
    return wide;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kMaxIntermediateFileSize) {
    processing_figures_.oversized_files += size.QuadPart > 0;
    return wide;
  }
  // The bytes go straight into the decoder's ring, so the file is held in memory once.
  IntermediateDecoder decoder(static_cast<std::uint32_t>(size.QuadPart));
  bool whole =
      ReadInPieces(file.get(), static_cast<std::uint64_t>(size.QuadPart),
                   [&](const char* bytes, DWORD n) { (void)decoder.input().write(bytes, n); });
  file.Close();
  if (!whole)
    return wide;
  std::u16string marked = wide + kDecodingSuffix;
  bool is_marked = MoveFileExW(ApiText(wide), ApiText(marked), 0) != FALSE;
  TraceBuffer trace(environment_.trace);
  FoldCounts folds;
  ExtractionSettings settings{api_, environment_.os_name, environment_.os_type, trace, &folds};
  decoder.Extract(settings, aggregate_);
  processing_figures_.Add(static_cast<std::uint64_t>(size.QuadPart), folds);
  if (is_marked && !MoveFileExW(ApiText(marked), ApiText(wide), 0))
    return marked;
  return wide;
}

std::int32_t FeedbackAnalytics::FirstFreeSequenceNumber(const std::string& date) const {
  const std::string prefix = "FeedbackData" + date + "-";
  std::int32_t next = 1;
  for (const std::string& name : environment_.list_daily_summary_files()) {
    if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - 4, 4, ".txt") != 0)
      continue;
    std::string_view digits(name.data() + prefix.size(), name.size() - prefix.size() - 4);
    std::int64_t number = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || number > INT32_MAX) {
        number = -1;
        break;
      }
      number = number * 10 + (c - '0');
    }
    if (number >= next && number < INT32_MAX)
      next = static_cast<std::int32_t>(number + 1);
  }
  return next;
}

bool FeedbackAnalytics::WriteDailySummaryFiles() {
  if (aggregate_.empty())
    return true;
  const std::string date = environment_.today();
  std::int32_t sequence = FirstFreeSequenceNumber(date);
  struct Written {
    std::u16string temporary;
    std::u16string final;
  };
  std::vector<Written> written;
  auto undo = [&](std::size_t placed) {
    for (std::size_t i = 0; i < written.size(); ++i)
      (void)DeleteFileW(ApiText(i < placed ? written[i].final : written[i].temporary));
    return false;
  };
  // Every summary is written whole before any of them takes its name, so a pass that fails
  // leaves nothing a sending pass could pick up.
  for (const auto& [key, entry] : aggregate_) {
    std::u16string name = Wide("FeedbackData" + date + "-" + std::to_string(sequence++) + ".txt");
    written.push_back({JoinWide(folder_, kWritingPrefix + name), JoinWide(folder_, name)});
    if (!WriteNewFile(written.back().temporary, FormatDailySummary(key, entry))) {
      processing_figures_.write_error = GetLastError();
      return undo(0);
    }
  }
  for (std::size_t i = 0; i < written.size(); ++i) {
    // Never over an existing file: summaries of an earlier pass stay as they are.
    if (!MoveFileExW(ApiText(written[i].temporary), ApiText(written[i].final),
                     MOVEFILE_WRITE_THROUGH)) {
      processing_figures_.write_error = GetLastError();
      return undo(i);
    }
  }
  processing_figures_.summaries = written.size();
  sequence_number_ = sequence;
  return true;
}

void FeedbackAnalytics::RemoveUnfinishedFiles() {
  for (const char16_t* prefix : {kWritingPrefix, kMarkingPrefix}) {
    for (const std::u16string& name : FindFiles(folder_, prefix))
      (void)DeleteFileW(ApiText(JoinWide(folder_, name)));
  }
}
