// The journal of a processing pass, which makes each intermediate file count exactly once.
//
// A pass writes its summaries under temporary names, then commits the journal: which temporary
// summary takes which name, and which intermediate files the summaries were built from. Only
// then are the summaries renamed into place and the intermediate files deleted, and the journal
// is removed last. The journal is written as a new file and renamed over the old one, so it is
// either all there or not there at all:
// - a pass that ends before the journal is committed has counted nothing: its temporary files
//   are removed and the intermediate files are counted by the next pass;
// - a pass that ends after it has counted its files: the next pass finishes it (renames what is
//   left, deletes what is left) before it does anything else, and never decodes those files.
//
// Text, one entry a line: "pass-journal 1", then "summary<TAB>temporary<TAB>final" per summary
// and "consumed<TAB>day\name" per intermediate file (below the Intermediate folder), then "end".
// The user owns the folder and can write a journal too, so every name is checked: a summary
// pair must be "Writing-" + a name beginning with "FeedbackData", a consumed file a dated
// folder and a name, neither with a separator or a dot name. A journal with any other line is
// dropped whole.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr char16_t kJournalName[] = u"Pass.journal";
inline constexpr char16_t kJournalTemporaryName[] = u"Pass.journal.new";
// Far above what a pass lists (256 summaries and the intermediate files of a week of days).
inline constexpr std::uint64_t kMaxJournalSize = 16u << 20;

struct PassJournal {
  struct Summary {
    std::string temporary;  // names in the FeedbackData folder
    std::string final;
  };
  std::vector<Summary> summaries;
  std::vector<std::string> consumed;  // "day\name" below the Intermediate folder
};

std::string FormatPassJournal(const PassJournal& journal);
std::optional<PassJournal> ParsePassJournal(std::string_view text);

// Writes the journal into `folder` (held by the caller) as a new file renamed into place.
[[nodiscard]] bool WritePassJournal(const std::u16string& folder, const PassJournal& journal);
// The journal of `folder`, or nullopt when there is none or it is not one a pass wrote.
std::optional<PassJournal> ReadPassJournal(const std::u16string& folder);
