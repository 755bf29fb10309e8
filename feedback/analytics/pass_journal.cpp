/*
 * Turns the lists of one pass into journal text and back, and stores that text by way of a
 * temporary file. Formatting copies names as given; the checks are made on reading, where a single
 * unexpected line rejects the whole text, so a caller never acts on part of a journal.
 */
#include "feedback/analytics/pass_journal.h"

#include "common/api_text.h"
#include "common/held_entry.h"
#include "feedback/analytics/analytics_files.h"

using namespace analytics_files;

namespace {

constexpr std::string_view kFirstLine = "pass-journal 1";
constexpr std::string_view kWritingPrefixUtf8 = "Writing-";

// The colon is refused because Windows reads it as a drive or stream separator, tabs and line ends
// because they delimit the journal's own fields.
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("\\/:\t\r\n") == std::string_view::npos;
}

// The length test comes before the last substr, which would throw on a temporary name shorter than
// the prefix.
bool IsSummaryPair(std::string_view temporary, std::string_view final) {
  return IsPlainName(final) && final.substr(0, 12) == "FeedbackData" &&
         temporary.size() == kWritingPrefixUtf8.size() + final.size() &&
         temporary.substr(0, kWritingPrefixUtf8.size()) == kWritingPrefixUtf8 &&
         temporary.substr(kWritingPrefixUtf8.size()) == final;
}

// Splits at the first backslash, so "a\b\c" fails: its second part "b\c" still holds a separator.
bool IsConsumedName(std::string_view relative) {
  std::size_t slash = relative.find('\\');
  return slash != std::string_view::npos && IsPlainName(relative.substr(0, slash)) &&
         IsPlainName(relative.substr(slash + 1));
}

}  // namespace

std::string FormatPassJournal(const PassJournal& journal) {
  std::string text(kFirstLine);
  text += '\n';
  for (const auto& summary : journal.summaries)
    text += "summary\t" + summary.temporary + "\t" + summary.final + "\n";
  for (const auto& name : journal.consumed)
    text += "consumed\t" + name + "\n";
  return text + "end\n";
}

std::optional<PassJournal> ParsePassJournal(std::string_view text) {
  PassJournal journal;
  bool first = true;
  bool ended = false;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos || ended)
      return std::nullopt;  // a line after "end", or one without its line end
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (first) {
      if (line != kFirstLine)
        return std::nullopt;
      first = false;
    } else if (line == "end") {
      ended = true;
    } else if (line.substr(0, 8) == "summary\t") {
      line.remove_prefix(8);
      std::size_t tab = line.find('\t');
      // A further tab stays in the final name, where IsPlainName refuses it.
      if (tab == std::string_view::npos ||
          !IsSummaryPair(line.substr(0, tab), line.substr(tab + 1)))
        return std::nullopt;
      journal.summaries.push_back(
          {std::string(line.substr(0, tab)), std::string(line.substr(tab + 1))});
    } else if (line.substr(0, 9) == "consumed\t" && IsConsumedName(line.substr(9))) {
      journal.consumed.emplace_back(line.substr(9));
    } else {
      return std::nullopt;
    }
  }
  // Catches empty text and a journal cut off exactly between two lines, which would otherwise pass
  // as a shorter list.
  if (!ended)
    return std::nullopt;
  return journal;
}

bool WritePassJournal(const std::u16string& folder, const PassJournal& journal) {
  const std::u16string temporary = JoinWide(folder, kJournalTemporaryName);
  if (!WriteNewFile(temporary, FormatPassJournal(journal)) ||
      !RenameHeldEntry(temporary, JoinWide(folder, kJournalName), true)) {
    (void)DeleteHeldEntry(temporary);
    return false;
  }
  return true;
}

std::optional<PassJournal> ReadPassJournal(const std::u16string& folder) {
  std::string text;
  // A failed read and a malformed text both give nullopt; the caller cannot tell them apart.
  if (!ReadWholeFile(JoinWide(folder, kJournalName), kMaxJournalSize, text))
    return std::nullopt;
  return ParsePassJournal(text);
}
