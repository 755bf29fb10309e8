/*
 * Builds the request by appending to one string. Texts of a hit go through AppendElement, which
 * cleans and then escapes them; fixed tags and the two counts are appended directly.
 */
#include "feedback/analytics/report_document.h"

#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at `i`; 0 when it is ill-formed; minus its length for
// a well-formed character that XML forbids.
int XmlCharLength(std::string_view text, std::size_t i) {
  // Unsigned, since a plain char may be negative from 0x80 up and would fail the range tests
  // below.
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = at(i);
  int length;
  std::uint32_t code;
  if (lead < 0x80)
    return 1;
  // Leads 0xC0 and 0xC1 could only encode values below 0x80, so the overlong test needs no case
  // for length 2.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + static_cast<std::size_t>(length) > text.size())
    return 0;
  for (std::size_t k = 1; k < static_cast<std::size_t>(length); ++k) {
    if ((at(i + k) & 0xC0) != 0x80)
      return 0;
    // Each continuation byte adds six bits: E2 82 AC gives 0x2, 0x82, then 0x20AC.
    code = (code << 6) | (at(i + k) & 0x3F);
  }
  // E0 80 AF, for example, decodes to 0x2F, which fits in one byte, and is refused.
  bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  bool surrogate = code >= 0xD800 && code <= 0xDFFF;
  if (overlong || surrogate || code > 0x10FFFF)
    return 0;
  return code == 0xFFFE || code == 0xFFFF ? -length : length;
}

std::string CleanXmlChars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') {
      ++i;
      continue;
    }
    int length = XmlCharLength(text, i);
    if (length <= 0) {
      out += kReplacement;
      // Ill-formed input advances by one byte, so that a valid character right after it survives:
      // E2 82 41 gives two replacements and "A". A forbidden character is skipped whole and gives
      // one.
      i += length == 0 ? 1 : static_cast<std::size_t>(-length);
    } else {
      out.append(text.substr(i, static_cast<std::size_t>(length)));
      i += static_cast<std::size_t>(length);
    }
  }
  return out;
}

// Only the text is escaped; the name is copied as it is and must already be a valid element name.
void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  out += '<';
  out += name;
  out += '>';
  out += XmlText(text);
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

std::string EscapeXml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an added entity is not escaped again. Calling this
  // twice on a text would do that.
  for (char c : text) {
    switch (c) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&apos;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string XmlText(std::string_view text) {
  return EscapeXml(CleanXmlChars(text));
}

// An empty field still gives its element, with nothing inside.
std::string BuildReportRequest(const ReportHit& hit, std::string_view visitor_id) {
  std::string out(kReportRequestHeader);
  AppendElement(out, "visitorID", visitor_id);
  out += "<contextData>";
  AppendElement(out, "glintplayer.OS", hit.os_name);
  AppendElement(out, "glintplayer.OSType", hit.os_type);
  AppendElement(out, "glintplayer.glintVersion", hit.player_version);
  AppendElement(out, "glintplayer.renderMode", hit.render_mode);
  AppendElement(out, "glintplayer.list", hit.list);
  AppendElement(out, "glintplayer.logs", hit.logs);
  out += "</contextData>";
  out += "<events>event1=" + std::to_string(hit.event1) + ",event2=" + std::to_string(hit.event2) +
         "</events>";
  AppendElement(out, "userAgent", hit.user_agent);
  out += "<linkType>o</linkType><linkName>Prototype</linkName></request>";
  return out;
}
