// The administrator's policy file mms.cfg: plain key=value lines below the 32-bit system
// folder, read by both programs and rewritten by their switches.
#pragma once

#include <cstdint>
#include <list>
#include <string_view>

#include "common/owned_string.h"
#include "platform/win/types.h"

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
  // Writes the keys given to Set into the file and keeps every other byte of it as it was: the
  // line that holds a key's value (its last line the reader accepts) becomes "key=value" with
  // its line end kept; a key the file lacks is appended as "key=value" CR LF, after a line end
  // when the file does not end with one. The administrator's comments, blank lines, unknown
  // keys, duplicates, non-ASCII bytes and line ends all survive. The new content goes to a
  // temporary file that then replaces the old one, so a reader never sees half a file.
  // Refused (false, nothing written) when the file exists but could not be read or parsed: a
  // UTF-16 file, or one of 1 to 3 bytes holding "=" (a file that short without "=" holds no
  // setting and is kept and extended). False also when the new file cannot be written. The
  // thread's last error then tells why: the error of the failed read or write, or
  // ERROR_INVALID_DATA (13) for a file that was not parsed.
  [[nodiscard]] bool Save();

  EncodingMark encoding_mark() const { return encoding_mark_; }
  const std::list<PolicyEntry>& entries() const { return entries_; }

  // Parses file content (without the UTF-8 mark) into entries; exposed for the fuzz target.
  static std::list<PolicyEntry> ParseContent(std::string_view bytes);
  // The whole file (a UTF-8 mark included) with `changes` applied as Save writes them: each
  // key's last accepted line replaced, missing keys appended. Exposed for the fuzz target.
  static std::string EditedContent(std::string_view file, const std::list<PolicyEntry>& changes);

 private:
  enum class LoadOutcome { kNotTried, kParsed, kMissing, kNotParsed };

  OwnedString path_;
  EncodingMark encoding_mark_ = kNothingRead;
  LoadOutcome load_outcome_ = LoadOutcome::kNotTried;
  DWORD load_error_ = 0;  // why the file could not be read
  std::string bytes_;     // the file as loaded, every byte
  std::list<PolicyEntry> entries_;
  std::list<PolicyEntry> changes_;  // what Set was given, in order, one entry per key
  OwnedString empty_;
};

// Serialises every read-modify-write of the policy file on the machine (both programs' switches
// and the update run's switch to notification mode), so that two writers never lose each
// other's change. A machine-wide named mutex; a previous holder that ended without releasing it
// does not block anyone. held() is false when the lock could not be had within a minute; the
// thread's last error then tells why.
class PolicyFileLock {
 public:
  PolicyFileLock();
  ~PolicyFileLock();
  PolicyFileLock(const PolicyFileLock&) = delete;
  PolicyFileLock& operator=(const PolicyFileLock&) = delete;
  [[nodiscard]] bool held() const { return held_; }

 private:
  HANDLE mutex_ = nullptr;
  bool held_ = false;
};

// The policy file's location: the WOW64 system folder (or the system folder on 32-bit
// Windows) followed by "\Quillmk\Glint\mms.cfg", as UTF-8, computed once per process. Empty when
// no system folder could be obtained.
const OwnedString& PolicyFilePath();
void ResetPolicyFilePathForTesting();

// The one boolean reading of policy values: "true", "t", "yes", "y" in any letter case, or text
// that starts with a non-zero decimal number.
bool ParsePolicyBool(std::string_view text);

// A decimal number as a 32-bit Windows program's strtol(text, &end, 10) reads it, on every
// build (a 64-bit host's long is wider): leading white space, one optional sign, then digits;
// reading stops at the first other character; a value beyond the 32-bit range saturates at
// INT32_MAX or INT32_MIN. False (and `value` 0) when no digit follows, which is where strtol
// leaves `end` at the start.
[[nodiscard]] bool ParseStrtol32(std::string_view text, std::int32_t& value);
// The same reading where "no digits" simply gives 0 (the policy file's numeric keys).
std::int32_t PolicyInt32(std::string_view text);
