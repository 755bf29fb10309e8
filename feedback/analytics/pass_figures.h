// What one processing pass and one sending pass did, in figures, for the service's event log.
// The passes fill them as they go; nothing here changes what a pass does.
#pragma once

#include <cstdint>
#include <string>

// What the folding of one session did to the aggregate.
enum class FoldOutcome { kFolded, kNoUserAgent, kOverEntryCap };

// Sessions folded and dropped by the entry cap, counted by extraction when it is given one.
struct FoldCounts {
  std::uint64_t folded = 0;
  std::uint64_t capped = 0;
  void Count(FoldOutcome outcome) {
    folded += outcome == FoldOutcome::kFolded;
    capped += outcome == FoldOutcome::kOverEntryCap;
  }
};

struct ProcessingFigures {
  std::uint64_t files = 0;              // intermediate files decoded
  std::uint64_t bytes = 0;              // their bytes
  std::uint64_t records = 0;            // sessions folded into the aggregate
  std::uint64_t entries = 0;            // aggregate entries at the end of the pass
  std::uint64_t summaries = 0;          // daily summary files written
  std::uint64_t oversized_files = 0;    // over kMaxIntermediateFileSize: removed undecoded
  std::uint64_t capped_records = 0;     // of new keys once the aggregate held kMaxAggregateEntries
  std::uint64_t interrupted_files = 0;  // still marked by a pass that did not finish
  std::uint32_t write_error = 0;        // the Windows error when the summaries could not be written
  bool ran = false;                     // the pass found intermediate files to work on

  void Add(std::uint64_t file_bytes, const FoldCounts& folds) {
    ++files;
    bytes += file_bytes;
    records += folds.folded;
    capped_records += folds.capped;
  }
};

struct SendingFigures {
  std::uint64_t marked = 0;    // daily summary files marked sent
  std::string upload_failed;   // the summary whose upload failed, ending the pass
  std::string marking_failed;  // a summary accepted but not marked
  std::uint32_t marking_error = 0;

  // Counts a marking; remembers a failed one with the error it left. Returns `done`.
  bool Marked(const std::string& name, bool done, std::uint32_t error) {
    marked += done;
    if (!done) {
      marking_failed = name;
      marking_error = error;
    }
    return done;
  }
};
