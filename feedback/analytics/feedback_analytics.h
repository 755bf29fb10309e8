// The analytics side of the feedback service's sender: the processing pass (intermediate files
// -> aggregate -> daily summary files) and the sending pass (unsent summaries -> report hits ->
// uploads -> marking). One object lives as long as the sender thread and is used only there.
#pragma once

#include <cstdint>
#include <memory>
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
// pass stopped the service while it was decoded (a crash, or a kill at that instant): it is
// decoded once more under the second mark. A file that still carries the second mark stopped
// two passes in a row and is removed without decoding, so a file that ends the service cannot
// do so at every pass.
inline constexpr char16_t kDecodingSuffix[] = u".decoding";
inline constexpr char16_t kDecodingAgainSuffix[] = u".decoding-again";
// Largest daily summary file read back (sending, marking). A pass writes at most the header,
// eight short lines and the log list of one entry; an entry whose text would be larger is
// written without its log texts (counted in the trace), so nothing a pass writes is refused.
inline constexpr std::uint64_t kMaxSummaryFileSize = 16u << 20;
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
  // Writes the summaries and the journal, renames the summaries into place and deletes the
  // `consumed` intermediate files (full paths); false, with nothing left of the pass and the
  // intermediate files kept, when they cannot be written.
  [[nodiscard]] bool WriteDailySummaryFiles(const std::vector<std::u16string>& consumed);
  // Finishes a pass that ended after committing its journal (pass_journal.h).
  void FinishJournaledPass();
  std::shared_ptr<void> HoldFolder(const std::string& folder) const;
  // "day\name" of an intermediate file's full path, or empty when it is not below the folder.
  std::string RelativeToIntermediate(const std::u16string& path) const;
  std::int32_t FirstFreeSequenceNumber(const std::string& date) const;
  void RemoveUnfinishedFiles();
  // Puts "#status=true" CR LF in front of the file by writing a new one and replacing the old,
  // keeping its creation time (retention counts from it).
  [[nodiscard]] bool MarkSent(const std::string& name);
  void SendOne(const std::string& name, bool& go_on);

  AnalyticsEnvironment environment_;
  std::u16string folder_;
  std::string intermediate_folder_;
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
