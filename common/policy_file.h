// The administrator's policy file mms.cfg: plain key=value lines below the 32-bit system
// folder, read by both programs and rewritten by their switches.
#pragma once

#include <list>
#include <string_view>

#include "common/owned_string.h"

struct PolicyEntry {
  OwnedString key;
  OwnedString value;
};

class PolicyFile {
 public:
  // What the last Load found at the start of the file.
  enum EncodingMark : int { kNothingRead = -1, kNoMark = 0, kUtf8Mark = 1, kUtf16Mark = 2 };

  // Copies the path and loads the file; the load's result is not reported.
  explicit PolicyFile(const OwnedString& path);

  // Reads the file into the entry list. False when the path is empty, the file cannot be
  // opened, is shorter than four bytes or begins with a UTF-16 mark; the list is then unchanged.
  [[nodiscard]] bool Load();
  // The value of the key, or the empty string when it is absent.
  const OwnedString& Get(std::string_view key) const;
  // Replaces the value of an existing key in place, or appends the key at the end.
  void Set(std::string_view key, std::string_view value);
  // Rewrites the whole file from the list, one "key=value" line per entry ending in CR LF.
  // The new content goes to a temporary file that then replaces the old one, so a reader never
  // sees half a file; a file that exists but could not be parsed is never replaced (its
  // settings would be lost). False when nothing was written.
  [[nodiscard]] bool Save();

  EncodingMark encoding_mark() const { return encoding_mark_; }
  const std::list<PolicyEntry>& entries() const { return entries_; }

  // Parses file content (without the UTF-8 mark) into entries; exposed for the fuzz target.
  static std::list<PolicyEntry> ParseContent(std::string_view bytes);

 private:
  enum class LoadOutcome { kNotTried, kParsed, kMissing, kNotParsed };

  OwnedString path_;
  EncodingMark encoding_mark_ = kNothingRead;
  LoadOutcome load_outcome_ = LoadOutcome::kNotTried;
  bool file_was_empty_ = false;
  std::list<PolicyEntry> entries_;
  OwnedString empty_;
};

// The policy file's location: the WOW64 system folder (or the system folder on 32-bit
// Windows) followed by "\Quillmk\Glint\mms.cfg", as UTF-8, computed once per process. Empty when
// no system folder could be obtained.
const OwnedString& PolicyFilePath();
void ResetPolicyFilePathForTesting();

// The one boolean reading of policy values: "true", "t", "yes", "y" in any letter case, or text
// that starts with a non-zero decimal number.
bool ParsePolicyBool(std::string_view text);
