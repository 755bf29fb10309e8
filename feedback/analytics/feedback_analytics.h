// The analytics side of the feedback service's sender: the processing pass (intermediate files
// -> aggregate -> daily summary files) and the sending pass (unsent summaries -> report hits ->
// uploads -> marking). One object lives as long as the sender thread and is used only there.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "feedback/analytics/analytics_environment.h"
#include "feedback/analytics/analytics_types.h"
#include "feedback/analytics/api_name_table.h"
#include "feedback/analytics/report_hits.h"

// Largest intermediate file decoded (5 MiB plus 10 KiB); a larger one adds nothing and is
// removed.
inline constexpr std::uint64_t kMaxIntermediateFileSize = 5253120;
// Added to an intermediate file's name while it is decoded. A file still carrying it at a later
// pass stopped the service while it was decoded: it is removed, not decoded again.
inline constexpr char16_t kDecodingSuffix[] = u".decoding";
// Prefixes of the files a pass writes before renaming them into place; they never begin with
// "FeedbackData", so no listing takes them for summaries. Leftovers of a pass that did not
// finish are removed by the next processing pass.
inline constexpr char16_t kWritingPrefix[] = u"Writing-";
inline constexpr char16_t kMarkingPrefix[] = u"Marking-";

class FeedbackAnalytics {
 public:
  explicit FeedbackAnalytics(AnalyticsEnvironment environment);

  // Decodes the intermediate files of past days, writes one daily summary file per aggregate
  // entry, and then deletes the files that were decoded. When the summaries cannot be written,
  // nothing of the pass stays on disk and the intermediate files are kept for the next pass.
  // Files still held open by a connection are left alone.
  void ProcessIntermediateFolder();

  // Reads every unsent daily summary, uploads its report hits and marks it sent. Ends at the
  // first file whose upload fails, which keeps its place for the next pass.
  void SendDailySummaryFiles();

  // The sequence number the next daily summary file of the last pass's date would take.
  std::int32_t sequence_number() const { return sequence_number_; }

  // What the last processing and sending passes did (for the event log).
  const ProcessingFigures& processing_figures() const { return processing_figures_; }
  const SendingFigures& sending_figures() const { return sending_figures_; }

 private:
  // The path to delete once the pass's summaries are written, or nullopt for a file left alone.
  std::optional<std::u16string> ProcessIntermediateFile(const std::string& path);
  [[nodiscard]] bool WriteDailySummaryFiles();
  std::int32_t FirstFreeSequenceNumber(const std::string& date) const;
  void RemoveUnfinishedFiles();
  // Puts "#status=true" CR LF in front of the file by writing a new one and replacing the old,
  // keeping its creation time (retention counts from it).
  [[nodiscard]] bool MarkSent(const std::string& name);
  void SendOne(const std::string& name, bool& go_on);

  AnalyticsEnvironment environment_;
  std::u16string folder_;
  ApiCodeMap api_;
  AnalyticsAggregate aggregate_;
  std::vector<ReportHit> hits_;
  std::int32_t sequence_number_ = 1;
  // Summaries whose upload was accepted but that could not be marked: only the marking is
  // retried, for as long as the process lives.
  std::set<std::string> accepted_unmarked_;
  ProcessingFigures processing_figures_;
  SendingFigures sending_figures_;
};
