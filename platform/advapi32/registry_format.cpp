/*
 * Converts between `.reg` text and lists of registry operations or key blocks. Reading decodes the
 * bytes to UTF-16, joins wrapped lines into logical ones, then turns each into one operation, and
 * the first bad line rejects the whole text. Value lines depend on order: they take their path
 * from the operation before them, so a key line must come first. Writing goes the other way and
 * picks for each value the shortest notation that keeps its type and bytes. The two halves must
 * stay in step: an escape or wrapping rule changed in one needs the same change in the other.
 */
#include "platform/advapi32/registry_format.h"

#include "platform/text.h"

namespace glint::platform::registry {
namespace {

constexpr std::u16string_view kHeader5 = u"Windows Registry Editor Version 5.00";
constexpr std::u16string_view kHeader4 = u"REGEDIT4";
constexpr std::size_t kWrapColumn = 79;  // regedit keeps hex lines within 80 columns

// The first bytes choose the encoding: FF FE means UTF-16LE, anything else must be valid UTF-8.
bool DecodeText(std::string_view bytes, std::u16string& text) {
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    // An odd length would leave half a code unit at the end, and the loop below would read bytes[i
    // + 1] past the data.
    if (bytes.size() % 2 != 0)
      return false;
    text.clear();
    text.reserve(bytes.size() / 2);
    for (std::size_t i = 2; i < bytes.size(); i += 2) {
      text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                           (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    }
    return true;
  }
  // The mark has to go, or it would become the first character of the text and the header line
  // would not compare equal.
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
    bytes.remove_prefix(3);
  return ToUtf16Strict(bytes, text);
}

// The returned views point into `text`, so its storage must outlive them. A final line end adds no
// empty line: "a\r\nb\r\n" gives "a" and "b".
std::vector<std::u16string_view> SplitLines(std::u16string_view text) {
  std::vector<std::u16string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find(u'\n');
    std::u16string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == u'\r')
      line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::u16string_view::npos)
      break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::u16string_view TrimBlanks(std::u16string_view s) {
  while (!s.empty() && (s.front() == u' ' || s.front() == u'\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == u' ' || s.back() == u'\t'))
    s.remove_suffix(1);
  return s;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9')
    return c - u'0';
  if (c >= u'a' && c <= u'f')
    return c - u'a' + 10;
  if (c >= u'A' && c <= u'F')
    return c - u'A' + 10;
  return -1;
}

// Reads a quoted string at the start of `s` (which starts with '"'); leaves `s` after it.
bool ParseQuoted(std::u16string_view& s, std::u16string& out) {
  out.clear();
  for (std::size_t i = 1; i < s.size(); ++i) {
    char16_t c = s[i];
    if (c == u'"') {
      // The caller gets whatever follows the closing quote and must check it. On failure `s` is
      // left as it was.
      s.remove_prefix(i + 1);
      return true;
    }
    if (c != u'\\') {
      out.push_back(c);
      continue;
    }
    // Steps to the escaped character. A backslash with nothing after it is an error.
    if (++i == s.size())
      return false;
    switch (s[i]) {
      case u'\\':
        out.push_back(u'\\');
        break;
      case u'"':
        out.push_back(u'"');
        break;
      case u'r':
        out.push_back(u'\r');
        break;
      case u'n':
        out.push_back(u'\n');
        break;
      case u'0':
        out.push_back(u'\0');
        break;
      default:
        return false;
    }
  }
  return false;
}

// An empty list is valid and gives zero bytes, which is how a value without data is read back.
// Items have one or two digits, so "a,0b" gives 0A 0B, while "01,,02" fails on its empty item.
bool ParseHexList(std::u16string_view s, std::string& data) {
  data.clear();
  s = TrimBlanks(s);
  while (!s.empty()) {
    std::size_t comma = s.find(u',');
    std::u16string_view item = TrimBlanks(s.substr(0, comma));
    if (item.empty() || item.size() > 2)
      return false;
    int value = 0;
    for (char16_t c : item) {
      int digit = HexDigit(c);
      if (digit < 0)
        return false;
      value = value * 16 + digit;
    }
    data.push_back(static_cast<char>(value));
    if (comma == std::u16string_view::npos)
      break;
    s = TrimBlanks(s.substr(comma + 1));  // a trailing comma is tolerated
  }
  return true;
}

// Callers pass 8 as `max_digits`, the most that fits 32 bits, so the multiplication can't
// overflow. Blanks, signs and prefixes are rejected because they are not hex digits.
bool ParseHexNumber(std::u16string_view s, std::size_t max_digits, std::uint32_t& value) {
  if (s.empty() || s.size() > max_digits)
    return false;
  value = 0;
  for (char16_t c : s) {
    int digit = HexDigit(c);
    if (digit < 0)
      return false;
    value = value * 16 + static_cast<std::uint32_t>(digit);
  }
  return true;
}

void AppendUtf16Bytes(std::u16string_view text, std::string& out) {
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

// The data part of a value line, after '='.
bool ParseData(std::u16string_view s, RegTextOperation& op) {
  s = TrimBlanks(s);
  if (s == u"-") {
    op.kind = RegTextOperation::Kind::kDeleteValue;
    return true;
  }
  op.kind = RegTextOperation::Kind::kValue;
  if (!s.empty() && s.front() == u'"') {
    std::u16string text;
    // ParseQuoted has moved `s` past the closing quote, so only blanks may remain.
    if (!ParseQuoted(s, text) || !TrimBlanks(s).empty())
      return false;
    op.value.type = 1;  // REG_SZ, stored with its terminator as regedit imports it
    op.value.data.clear();
    AppendUtf16Bytes(text, op.value.data);
    op.value.data.append(2, '\0');
    return true;
  }
  if (s.starts_with(u"dword:")) {
    std::uint32_t number = 0;
    if (!ParseHexNumber(s.substr(6), 8, number))
      return false;
    op.value.type = 4;
    op.value.data.clear();
    for (int i = 0; i < 4; ++i)
      op.value.data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
    return true;
  }
  if (s.starts_with(u"hex:")) {
    op.value.type = 3;
    return ParseHexList(s.substr(4), op.value.data);
  }
  if (s.starts_with(u"hex(")) {
    std::size_t close = s.find(u"):");
    std::uint32_t type = 0;
    // In "hex(7):00" `close` is 5, so substr(4, 1) yields "7". The type is hexadecimal: "hex(b):"
    // means type 11. An empty type fails in ParseHexNumber.
    if (close == std::u16string_view::npos || !ParseHexNumber(s.substr(4, close - 4), 8, type))
      return false;
    op.value.type = type;
    return ParseHexList(s.substr(close + 2), op.value.data);
  }
  return false;
}

// `line` must not be empty and must start with '"' or '@', which the caller has checked. '@'
// stands for the default value, stored under an empty name.
bool ParseValueLine(std::u16string_view line, RegTextOperation& op) {
  if (line.front() == u'@') {
    op.value.name.clear();
    line.remove_prefix(1);
  } else if (!ParseQuoted(line, op.value.name)) {
    return false;
  }
  line = TrimBlanks(line);
  if (line.empty() || line.front() != u'=')
    return false;
  return ParseData(line.substr(1), op);
}

bool ParseKeyLine(std::u16string_view line, RegTextOperation& op) {
  // This test also protects the substr below: the caller guarantees a leading '[', so a line that
  // also ends in ']' has at least two characters and size() - 2 can't wrap around.
  if (line.back() != u']')
    return false;
  line = line.substr(1, line.size() - 2);
  op.kind = RegTextOperation::Kind::kKey;
  if (!line.empty() && line.front() == u'-') {
    op.kind = RegTextOperation::Kind::kDeleteKey;
    line.remove_prefix(1);
  }
  if (line.empty())
    return false;
  op.key_path = std::u16string(line);
  return true;
}

// Joins value lines continued with a trailing backslash.
std::vector<std::pair<std::size_t, std::u16string>> LogicalLines(std::u16string_view text) {
  std::vector<std::pair<std::size_t, std::u16string>> result;
  auto lines = SplitLines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::u16string line(TrimBlanks(lines[i]));
    // Taken before any joining, so an error in a wrapped value is reported at its first physical
    // line.
    std::size_t number = i + 1;
    // Only value lines continue. A comment or key line that ends in a backslash must not swallow
    // the line after it.
    bool is_value = !line.empty() && (line.front() == u'"' || line.front() == u'@');
    while (is_value && !line.empty() && line.back() == u'\\' && i + 1 < lines.size()) {
      line.pop_back();
      // Trimming removes the indentation of the continuation, so `"a"=hex:01,\` followed by `  02`
      // becomes `"a"=hex:01,02`.
      line += TrimBlanks(lines[++i]);
    }
    result.emplace_back(number, std::move(line));
  }
  return result;
}

bool Fail(RegTextError* error, std::size_t line, const char* message) {
  if (error) {
    error->line = line;
    error->message = message;
  }
  return false;
}

}  // namespace

std::optional<std::vector<RegTextOperation>> ParseRegText(std::string_view bytes,
                                                          RegTextError* error) {
  std::u16string text;
  if (!DecodeText(bytes, text)) {
    Fail(error, 0, "the text is neither UTF-16LE with a byte-order mark nor UTF-8");
    return std::nullopt;
  }
  std::vector<RegTextOperation> ops;
  bool header_seen = false;
  bool in_key = false;
  for (auto& [number, line] : LogicalLines(text)) {
    if (line.empty() || line.front() == u';')
      continue;
    // The header must be the first line that is neither blank nor a comment.
    if (!header_seen) {
      if (line != kHeader5 && line != kHeader4) {
        Fail(error, number, "missing header line");
        return std::nullopt;
      }
      header_seen = true;
      continue;
    }
    RegTextOperation op;
    if (line.front() == u'[') {
      if (!ParseKeyLine(line, op)) {
        Fail(error, number, "malformed key line");
        return std::nullopt;
      }
      // A deleted key takes no values, so a value line after "[-path]" is refused until the next
      // ordinary key line.
      in_key = op.kind == RegTextOperation::Kind::kKey;
    } else if (line.front() == u'"' || line.front() == u'@') {
      if (!in_key || !ParseValueLine(line, op)) {
        Fail(error, number, in_key ? "malformed value line" : "value outside a key");
        return std::nullopt;
      }
      // ops can't be empty here, since in_key is set only by a key line that was then pushed. The
      // last entry is that key or an earlier value under it, and both carry the same path.
      op.key_path = ops.back().key_path;
    } else {
      Fail(error, number, "unexpected line");
      return std::nullopt;
    }
    ops.push_back(std::move(op));
  }
  // Reached with no header when the text held only blank lines and comments, or nothing.
  if (!header_seen) {
    Fail(error, 0, "empty text");
    return std::nullopt;
  }
  return ops;
}

namespace {

// Inverse of ParseQuoted: each sequence written here is one its switch accepts.
std::u16string Escape(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size() + 2);
  for (char16_t c : text) {
    switch (c) {
      case u'\\':
        out += u"\\\\";
        break;
      case u'"':
        out += u"\\\"";
        break;
      case u'\r':
        out += u"\\r";
        break;
      case u'\n':
        out += u"\\n";
        break;
      case u'\0':
        out += u"\\0";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A REG_SZ is written as "text" only when the text form reads back to the same bytes.
bool IsPlainString(const RegValue& value, std::u16string& text) {
  const std::string& d = value.data;
  if (value.type != 1 || d.size() < 2 || d.size() % 2 != 0)
    return false;
  text.clear();
  // Stops before the last two bytes, which must be the terminator. A zero unit earlier on sends
  // the value to the hex form, which keeps every byte.
  for (std::size_t i = 0; i + 2 < d.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(d[i]) |
                                       (static_cast<unsigned char>(d[i + 1]) << 8));
    if (c == 0)
      return false;
    text.push_back(c);
  }
  return d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

std::u16string Hex2(unsigned char byte) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  return {kDigits[byte >> 4], kDigits[byte & 0xF]};
}

}  // namespace

std::u16string FormatValueLine(const RegValue& value) {
  std::u16string line =
      value.name.empty() ? std::u16string(u"@=") : u"\"" + Escape(value.name) + u"\"=";
  std::u16string text;
  if (IsPlainString(value, text))
    return line + u"\"" + Escape(text) + u"\"";
  // A type 4 value of another length can't be written as dword: and falls through to "hex(4):".
  if (value.type == 4 && value.data.size() == 4) {
    line += u"dword:";
    // Stored low byte first but written high byte first: 0A 00 00 00 becomes 0000000a.
    for (int i = 3; i >= 0; --i)
      line += Hex2(static_cast<unsigned char>(value.data[i]));
    return line;
  }
  if (value.type == 3) {
    line += u"hex:";
  } else {
    std::u16string type;
    // The `type.empty()` test forces one pass for type 0, giving "hex(0):" and not "hex():", which
    // the parser rejects.
    for (DWORD t = value.type; t != 0 || type.empty(); t >>= 4)
      type.insert(type.begin(), u"0123456789abcdef"[t & 0xF]);
    line += u"hex(" + type + u"):";
  }
  std::u16string out;
  for (std::size_t i = 0; i < value.data.size(); ++i) {
    std::u16string item = Hex2(static_cast<unsigned char>(value.data[i]));
    if (i + 1 < value.data.size())
      item.push_back(u',');
    // The limit is 78 so that the added backslash still fits in column 79. A continuation line
    // thus holds 25 bytes: 2 blanks and 25 times 3 characters make 77. `i > 0` keeps the first
    // byte beside the name, even when a long name already exceeds the width.
    if (line.size() + item.size() > kWrapColumn - 1 && i > 0) {
      out += line + u"\\\r\n";
      line = u"  ";
    }
    line += item;
  }
  return out + line;
}

std::string FormatRegText(const std::vector<RegKeyBlock>& blocks) {
  std::u16string text(kHeader5);
  text += u"\r\n\r\n";
  // A block without values still gets its "[path]" line, so empty keys survive a round trip. The
  // path is written unescaped, as ParseKeyLine reads it.
  for (const auto& block : blocks) {
    text += u"[" + block.path + u"]\r\n";
    for (const auto& value : block.values)
      text += FormatValueLine(value) + u"\r\n";
    text += u"\r\n";
  }
  std::string bytes = "\xFF\xFE";
  AppendUtf16Bytes(text, bytes);
  return bytes;
}

}  // namespace glint::platform::registry
