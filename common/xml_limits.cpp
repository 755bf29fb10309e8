#include "common/xml_limits.h"

namespace {

// The offset just past `end` from `from` on, or the end of the text.
std::size_t SkipPast(std::string_view text, std::size_t from, std::string_view end) {
  std::size_t at = text.find(end, from);
  return at == std::string_view::npos ? text.size() : at + end.size();
}

// The offset just past the '>' that ends the tag starting at `from`, skipping quoted values;
// sets `self_closing` for "<name ... />".
std::size_t SkipTag(std::string_view text, std::size_t from, bool& self_closing) {
  char quote = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    char c = text[i];
    if (quote != 0) {
      if (c == quote)
        quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      self_closing = i > from && text[i - 1] == '/';
      return i + 1;
    }
  }
  self_closing = false;
  return text.size();
}

}  // namespace

std::size_t FindTooDeepElement(std::string_view text, int max_depth) {
  int depth = 0;
  std::size_t i = 0;
  while ((i = text.find('<', i)) != std::string_view::npos) {
    std::string_view rest = text.substr(i);
    if (rest.substr(0, 4) == "<!--") {
      i = SkipPast(text, i + 4, "-->");
    } else if (rest.substr(0, 9) == "<![CDATA[") {
      i = SkipPast(text, i + 9, "]]>");
    } else if (rest.substr(0, 2) == "<?") {
      i = SkipPast(text, i + 2, "?>");
    } else if (rest.substr(0, 2) == "<!") {
      i = SkipPast(text, i + 2, ">");
    } else if (rest.substr(0, 2) == "</") {
      depth = depth > 0 ? depth - 1 : 0;
      i = SkipPast(text, i + 2, ">");
    } else {
      if (++depth > max_depth)
        return i;
      bool self_closing = false;
      i = SkipTag(text, i + 1, self_closing);
      if (self_closing)
        --depth;
    }
  }
  return std::string_view::npos;
}

std::string_view QuotedStart(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes)
    return text;
  std::size_t cut = kMaxQuotedBytes;
  // Continuation bytes (10xxxxxx) belong to the character before them.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
    --cut;
  return text.substr(0, cut);
}
