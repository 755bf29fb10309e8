// The processing pass: intermediate files into the aggregate, the aggregate into daily summary
// files. Every folder it works in is held while it works there (analytics_environment.h), every
// file it reads is opened as itself and checked, and every file it writes is new.
#include <map>
#include <string_view>

#include "common/api_text.h"
#include "common/held_entry.h"
#include "common/wide_text.h"
#include "feedback/analytics/analytics_files.h"
#include "feedback/analytics/extraction.h"
#include "feedback/analytics/feedback_analytics.h"
#include "feedback/analytics/pass_journal.h"
#include "feedback/analytics/summary_text.h"
#include "platform/step_faults.h"

using namespace analytics_files;

namespace {

bool EndsWith(std::u16string_view text, std::u16string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::u16string WithoutSuffix(const std::u16string& text, std::u16string_view suffix) {
  return text.substr(0, text.size() - suffix.size());
}

std::string ParentFolder(const std::string& path) {
  std::size_t slash = path.rfind('\\');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The summary text of an entry, within what a sending pass reads back: an entry whose text
// would be larger loses its log texts (which alone can make it that large).
std::string BoundedSummaryText(const AnalyticsKey& key,
                               const AnalyticsEntry& entry,
                               TraceBuffer& trace) {
  std::string text = FormatDailySummary(key, entry);
  if (text.size() <= kMaxSummaryFileSize)
    return text;
  AnalyticsEntry without_logs;
  without_logs.counts = entry.counts;
  trace.Write("Summary over the size limit: " + std::to_string(entry.logs.size()) +
              " log texts left out\n");
  return FormatDailySummary(key, without_logs);
}

}  // namespace

FeedbackAnalytics::FeedbackAnalytics(AnalyticsEnvironment environment)
    : environment_(std::move(environment)),
      folder_(Wide(environment_.feedback_data_folder)),
      intermediate_folder_(environment_.feedback_data_folder + "\\Intermediate") {}

std::shared_ptr<void> FeedbackAnalytics::HoldFolder(const std::string& folder) const {
  if (!environment_.hold_folder)
    return std::make_shared<int>(0);
  return environment_.hold_folder(folder);
}

std::string FeedbackAnalytics::RelativeToIntermediate(const std::u16string& path) const {
  std::string narrow;
  if (!WideToUtf8(path, narrow) || narrow.size() <= intermediate_folder_.size() + 1 ||
      narrow.compare(0, intermediate_folder_.size(), intermediate_folder_) != 0 ||
      narrow[intermediate_folder_.size()] != '\\')
    return {};
  return narrow.substr(intermediate_folder_.size() + 1);
}

void FeedbackAnalytics::ProcessIntermediateFolder() {
  std::shared_ptr<void> tree = HoldFolder(environment_.feedback_data_folder);
  if (!tree)
    return;
  FinishJournaledPass();
  RemoveUnfinishedFiles();
  std::vector<std::string> paths = environment_.list_intermediate_files();
  processing_figures_ = {.ran = !paths.empty()};
  if (paths.empty())
    return;
  aggregate_.clear();
  // Each day's folder is held from its first file to the end of the pass, so that its files
  // are read, renamed and deleted in the folder that was listed.
  std::map<std::string, std::shared_ptr<void>> days;
  std::vector<std::u16string> consumed;
  for (const std::string& path : paths) {
    std::string day = ParentFolder(path);
    auto [held, added] = days.try_emplace(day);
    if (added)
      held->second = HoldFolder(day);
    if (!held->second)
      continue;
    if (std::optional<std::u16string> done = ProcessIntermediateFile(path))
      consumed.push_back(std::move(*done));
  }
  processing_figures_.entries = aggregate_.size();
  if (aggregate_.empty()) {
    // Nothing was counted, so nothing can be counted twice.
    for (const std::u16string& path : consumed)
      (void)DeleteHeldEntry(path);
  } else {
    (void)WriteDailySummaryFiles(consumed);
  }
  aggregate_.clear();
}

std::optional<std::u16string> FeedbackAnalytics::ProcessIntermediateFile(const std::string& path) {
  std::u16string source = Wide(path);
  if (EndsWith(source, kDecodingAgainSuffix)) {
    ++processing_figures_.interrupted_files;
    return source;
  }
  std::u16string name = source;
  std::u16string_view mark = kDecodingSuffix;
  if (EndsWith(source, kDecodingSuffix)) {
    ++processing_figures_.interrupted_files;
    name = WithoutSuffix(source, kDecodingSuffix);
    mark = kDecodingAgainSuffix;
  }
  // DELETE access: the file is marked and unmarked through the handle it was checked and read
  // by, so the marks name this file whatever its name leads to meanwhile.
  ScopedHandle file(OpenForReading(source, DELETE));
  if (!file.valid()) {
    // Still written by an open connection: its bytes are not complete yet.
    if (GetLastError() == ERROR_SHARING_VIOLATION)
      return std::nullopt;
    return source;
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart <= 0 ||
      static_cast<std::uint64_t>(size.QuadPart) > kMaxIntermediateFileSize) {
    processing_figures_.oversized_files += size.QuadPart > 0;
    return source;
  }
  // The bytes go straight into the decoder's ring, so the file is held in memory once.
  IntermediateDecoder decoder(static_cast<std::uint32_t>(size.QuadPart));
  bool whole =
      ReadInPieces(file.get(), static_cast<std::uint64_t>(size.QuadPart),
                   [&](const char* bytes, DWORD n) { (void)decoder.input().write(bytes, n); });
  if (!whole)
    return source;
  std::u16string marked = name + std::u16string(mark);
  bool is_marked = RenameThroughHandle(file.get(), marked, false);
  glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:FileDecoding"));
  TraceBuffer trace(environment_.trace);
  FoldCounts folds;
  ExtractionSettings settings{api_, environment_.os_name, environment_.os_type, trace, &folds};
  decoder.Extract(settings, aggregate_);
  processing_figures_.Add(static_cast<std::uint64_t>(size.QuadPart), folds);
  if (!is_marked)
    return source;
  if (!RenameThroughHandle(file.get(), name, false))
    return marked;
  return name;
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

bool FeedbackAnalytics::WriteDailySummaryFiles(const std::vector<std::u16string>& consumed) {
  if (aggregate_.empty())
    return true;
  const std::string date = environment_.today();
  std::int32_t sequence = FirstFreeSequenceNumber(date);
  PassJournal journal;
  auto undo = [&](std::size_t placed) {
    for (std::size_t i = 0; i < journal.summaries.size(); ++i) {
      const auto& summary = journal.summaries[i];
      (void)DeleteHeldEntry(
          JoinWide(folder_, Wide(i < placed ? summary.final : summary.temporary)));
    }
    (void)DeleteHeldEntry(JoinWide(folder_, kJournalName));
    return false;
  };
  // Every summary is written whole before any of them takes its name, so a pass that fails
  // leaves nothing a sending pass could pick up.
  TraceBuffer trace(environment_.trace);
  for (const auto& [key, entry] : aggregate_) {
    std::string name = "FeedbackData" + date + "-" + std::to_string(sequence++) + ".txt";
    journal.summaries.push_back({"Writing-" + name, name});
    if (!WriteNewFile(JoinWide(folder_, Wide(journal.summaries.back().temporary)),
                      BoundedSummaryText(key, entry, trace))) {
      processing_figures_.write_error = GetLastError();
      return undo(0);
    }
  }
  trace.Flush();
  glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:SummariesWritten"));
  for (const std::u16string& path : consumed) {
    std::string relative = RelativeToIntermediate(path);
    if (!relative.empty())
      journal.consumed.push_back(relative);
  }
  if (!WritePassJournal(folder_, journal))
    return undo(0);
  glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:JournalWritten"));
  for (std::size_t i = 0; i < journal.summaries.size(); ++i) {
    // Never over an existing file: summaries of an earlier pass stay as they are.
    if (!RenameHeldEntry(JoinWide(folder_, Wide(journal.summaries[i].temporary)),
                         JoinWide(folder_, Wide(journal.summaries[i].final)), false)) {
      processing_figures_.write_error = GetLastError();
      return undo(i);
    }
  }
  processing_figures_.summaries = journal.summaries.size();
  glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:SummariesPlaced"));
  for (const std::u16string& path : consumed)
    (void)DeleteHeldEntry(path);
  glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:IntermediatesDeleted"));
  (void)DeleteHeldEntry(JoinWide(folder_, kJournalName));
  sequence_number_ = sequence;
  return true;
}

void FeedbackAnalytics::FinishJournaledPass() {
  std::optional<PassJournal> journal = ReadPassJournal(folder_);
  if (journal) {
    for (const auto& summary : journal->summaries) {
      std::u16string temporary = JoinWide(folder_, Wide(summary.temporary));
      if (!RenameHeldEntry(temporary, JoinWide(folder_, Wide(summary.final)), false))
        (void)DeleteHeldEntry(temporary);
    }
    for (const std::string& relative : journal->consumed) {
      std::string path = intermediate_folder_ + "\\" + relative;
      std::shared_ptr<void> day = HoldFolder(ParentFolder(path));
      if (day)
        (void)DeleteHeldEntry(Wide(path));
    }
  }
  // A journal that is not one a pass wrote finishes nothing and goes too.
  (void)DeleteHeldEntry(JoinWide(folder_, kJournalName));
}

void FeedbackAnalytics::RemoveUnfinishedFiles() {
  for (const char16_t* prefix : {kWritingPrefix, kMarkingPrefix, kJournalTemporaryName}) {
    for (const std::u16string& name : FindFiles(folder_, prefix))
      (void)DeleteHeldEntry(JoinWide(folder_, name));
  }
}
