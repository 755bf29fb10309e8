// The registry's text form: the `.reg` export format of regedit version 5 (UTF-16LE with a
// byte-order mark, CR LF line ends). The machine keeps each hive in this form and the machine
// tool imports and exports it, so one parser and one writer serve both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win/types.h"

namespace glint::platform::registry {

struct RegValue {
  std::u16string name;  // empty: the key's default value
  DWORD type = 0;
  std::string data;  // the raw bytes, exactly as stored
};

// One operation of a `.reg` text, in file order.
struct RegTextOperation {
  enum class Kind { kKey, kDeleteKey, kValue, kDeleteValue } kind = Kind::kKey;
  std::u16string key_path;  // full path with the root name, e.g. HKEY_LOCAL_MACHINE\SOFTWARE
  RegValue value;           // kValue: the value; kDeleteValue: its name
};

struct RegTextError {
  std::size_t line = 0;  // 1-based
  std::string message;
};

// Parses a `.reg` text. Accepts UTF-16LE with BOM (the native form) and UTF-8/ASCII (hand-written
// files and the older "REGEDIT4" header), CR LF or LF, hex lists wrapped with ",\" and leading
// blanks, comment lines starting with ';'. Returns nullopt and fills `error` for anything else.
std::optional<std::vector<RegTextOperation>> ParseRegText(std::string_view bytes,
                                                          RegTextError* error = nullptr);

// A key block for FormatRegText.
struct RegKeyBlock {
  std::u16string path;  // full path with the root name
  std::vector<RegValue> values;
};

// The bytes of a `.reg` file holding the given key blocks in order: BOM, header line, blank
// line, then each "[path]" line, its value lines and a blank line. Strings that are proper
// NUL-terminated text are written as "text", 4-byte DWORDs as dword:%08x, everything else as
// hex lists wrapped at 80 columns.
std::string FormatRegText(const std::vector<RegKeyBlock>& blocks);

// One value line without the line end, e.g. "\"CheckFrequency\"=dword:00000001".
std::u16string FormatValueLine(const RegValue& value);

}  // namespace glint::platform::registry
