// Bounds on the log texts players send, so that distinct texts cannot grow a pass's memory, its
// summary files or its uploads without limit (each distinct count of an entry's texts costs at
// least one upload request):
// - a log text is cut to kMaxLogTextLength bytes (at a UTF-8 character boundary), and the cut
//   text counts as that text;
// - an aggregate entry (and a session's record) holds at most kMaxLogTextsPerEntry distinct
//   texts; counts of texts it holds already still add up;
// - one processing pass holds at most kMaxLogTextsPerPass distinct texts over all its entries.
// Texts beyond a cap are dropped. The drops are counted per thread and reported once per pass
// (TakeLogTextDrops, LogTextDropsLine).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "feedback/analytics/analytics_types.h"

// 1 KiB carries any message a player logs; longer is noise or an attack.
inline constexpr std::size_t kMaxLogTextLength = 1024;
// A summary file and its uploads stay small: at most 500 texts (two report hits' worth of
// texts of one count) per entry.
inline constexpr std::size_t kMaxLogTextsPerEntry = 500;
// With at most 256 entries, a pass could otherwise hold 128,000 texts; 2,000 bound its memory
// at about 2 MiB of text and its log uploads at 2,000 requests.
inline constexpr std::size_t kMaxLogTextsPerPass = 2000;

struct LogTextDrops {
  std::uint64_t shortened = 0;       // texts cut to kMaxLogTextLength (kept)
  std::uint64_t over_entry_cap = 0;  // texts dropped: their entry was full
  std::uint64_t over_pass_cap = 0;   // texts dropped: the pass was full
  bool any() const { return shortened + over_entry_cap + over_pass_cap != 0; }
};

// The text as it is kept: cut to kMaxLogTextLength bytes without splitting a UTF-8 sequence.
std::string_view CapLogTextLength(std::string_view text);
// Adds one occurrence of a session's log text to its record, within the length and per-entry
// caps.
void AddSessionLogText(AnalyticsLogCounts& logs, std::string_view text);
// Before a record is folded: drops the record's texts that its entry (or, for a new entry, the
// record itself) or the pass cannot take any more.
void CapRecordLogTexts(const AnalyticsAggregate& aggregate, AnalyticsRecord& record);
// The same, with the record's entry already found (`found` is aggregate.find(record.key)) and
// the count of distinct texts the aggregate holds (DistinctLogTexts) known.
void CapRecordLogTexts(const AnalyticsAggregate& aggregate,
                       AnalyticsAggregate::const_iterator found,
                       std::size_t pass_texts,
                       AnalyticsRecord& record);
// The log texts of one file's sessions, for folding them one session after another with the
// same results as AddSessionLogText and CapRecordLogTexts give a record. Each distinct text of
// the file is hashed once and gets a number; a session counts its texts by number, and folding
// looks each of its distinct texts up in the entry's map once, by the hash found before.
class FileLogTexts {
 public:
  // The number of a text as it is kept (CapLogTextLength), a new one for a text the file has not
  // had. The text's bytes must stay where they are while this object is in use.
  std::uint32_t NumberOf(std::string_view kept);
  // One occurrence of text `number` in the session, within the per-entry cap. `cut`: the text
  // the player sent was longer than the kept text.
  void AddToSession(std::uint32_t number, bool cut);
  bool SessionHasTexts() const { return !session_.empty(); }
  // Adds the session's texts to an entry's texts within the per-entry and the per-pass caps
  // (`pass_texts`: the distinct texts the aggregate holds), exactly as CapRecordLogTexts and
  // folding would. Returns the number of texts new to the entry.
  std::size_t FoldSessionInto(AnalyticsLogCounts& logs, std::size_t pass_texts);
  // Forgets the session's texts (the file's numbers stay).
  void ClearSession();

 private:
  struct Text {
    HashedLogText kept;
    std::int32_t session_count = 0;
  };
  void Grow();

  std::vector<Text> texts_;
  // The numbers by hash, open addressing: 0 for a free slot, else number + 1; at most half full.
  std::vector<std::uint32_t> slots_;
  // The numbers of the session's texts, in the order first seen.
  std::vector<std::uint32_t> session_;
  // Room for folding, kept from session to session.
  std::vector<std::uint32_t> fresh_;
};

// The distinct texts of all entries, which the pass cap counts.
std::size_t DistinctLogTexts(const AnalyticsAggregate& aggregate);
// The drops this thread counted since the last call, and a fresh count from now on.
LogTextDrops TakeLogTextDrops();
// One trace line for a pass's drops ("" when nothing was dropped).
std::string LogTextDropsLine(const LogTextDrops& drops);
