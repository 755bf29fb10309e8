/*
 * Turns an XML body into a Report in two stages. Reader drives Expat over the body, takes the
 * elements only in the order of kElements and gathers each one's text in a Texts array under the
 * same index. CheckFields then reads that array by position, checks the values and moves or splits
 * them into the report. ParseReport runs the two in turn and stops at the first refusal, whose
 * reason goes back to the caller. A change to the table must therefore be carried into the index
 * constants and the literal numbers in CheckFields.
 */
#include "tools/collector/report_parser.h"

#include <expat.h>

#include <array>
#include <charconv>
#include <memory>
#include <set>

namespace glint::collector {
namespace {

// The document's elements in the only order they may come, with their depth below the root.
struct ExpectedElement {
  const char* name;
  int depth;
};
constexpr std::array<ExpectedElement, 15> kElements = {{
    {"request", 0},
    {"sc_Xml_Ver", 1},
    {"reportSuiteID", 1},
    {"visitorID", 1},
    {"contextData", 1},
    {"glintplayer.OS", 2},
    {"glintplayer.OSType", 2},
    {"glintplayer.glintVersion", 2},
    {"glintplayer.renderMode", 2},
    {"glintplayer.list", 2},
    {"glintplayer.logs", 2},
    {"events", 1},
    {"userAgent", 1},
    {"linkType", 1},
    {"linkName", 1},
}};
constexpr std::size_t kElementCount = kElements.size();
constexpr std::size_t kRequestIndex = 0;
constexpr std::size_t kContextIndex = 4;

// Texts of the elements, by their index in kElements.
using Texts = std::array<std::string, kElementCount>;

// Good for one document: next_, depth_ and refusal_ are not reset, so a second Read would start
// from where the first ended.
class Reader {
 public:
  Reader() : parser_(XML_ParserCreate("UTF-8"), &XML_ParserFree) {}

  ParseOutcome Read(std::string_view body, Texts& texts) {
    if (!parser_)
      return {false, "out of memory"};
    XML_Parser parser = parser_.get();
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &Reader::OnStart, &Reader::OnEnd);
    XML_SetCharacterDataHandler(parser, &Reader::OnText);
    XML_SetStartDoctypeDeclHandler(parser, &Reader::OnDoctype);
    XML_SetEntityDeclHandler(parser, &Reader::OnEntity);
    XML_SetProcessingInstructionHandler(parser, &Reader::OnInstruction);
    // Without a DTD no entity can be declared; external ones are never fetched either way.
    XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);
    texts_ = &texts;
    // The cast cannot overflow because ParseReport has already capped the body. XML_TRUE marks the
    // body as complete, which turns a truncated document into an error.
    if (XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) != XML_STATUS_OK) {
      // A handler's refusal also makes XML_Parse fail, so Expat's own error text is used only when
      // no handler gave a reason.
      if (refusal_.empty())
        refusal_ = std::string("not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser));
      return {false, refusal_};
    }
    // Expat is content once the root closes, even if linkName was left out at the end; next_ would
    // then be 14, not 15.
    if (next_ != kElementCount)
      return {false, "document ends early"};
    return {true, {}};
  }

 private:
  static Reader& Of(void* data) { return *static_cast<Reader*>(data); }

  // Expat may still make a few callbacks after XML_StopParser, so only the first reason is kept.
  void Refuse(std::string reason) {
    if (refusal_.empty())
      refusal_ = std::move(reason);
    XML_StopParser(parser_.get(), XML_FALSE);
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attributes) {
    Reader& reader = Of(data);
    // The bound comes first because it guards both table lookups. The depth test makes sure the
    // previous field was closed: with visitorID still open depth_ is 2, so contextData, expected
    // at 1, is refused.
    if (reader.next_ >= kElementCount || kElements[reader.next_].depth != reader.depth_ ||
        std::string_view(name) != kElements[reader.next_].name)
      return reader.Refuse(std::string("unexpected element <") + name + ">");
    if (attributes[0] != nullptr)
      return reader.Refuse(std::string("attribute on <") + name + ">");
    reader.open_ = reader.next_++;
    ++reader.depth_;
  }

  static void OnEnd(void* data, const XML_Char*) {
    Reader& reader = Of(data);
    --reader.depth_;
    reader.open_ = kElementCount;  // containers hold no text of their own
  }

  // Expat may deliver one element's text in several pieces, for instance around an entity or a
  // line break, so they are appended. They are not null-terminated.
  static void OnText(void* data, const XML_Char* text, int length) {
    Reader& reader = Of(data);
    std::string_view piece(text, static_cast<std::size_t>(length));
    bool container = reader.open_ == kRequestIndex || reader.open_ == kContextIndex;
    // Between elements open_ is kElementCount, so indentation there and inside the two containers
    // passes while other text is refused. The return also keeps open_ from indexing past the
    // array.
    if (reader.open_ >= kElementCount || container) {
      if (piece.find_first_not_of(" \t\r\n") != std::string_view::npos)
        reader.Refuse("text outside the document's fields");
      return;
    }
    std::string& field = (*reader.texts_)[reader.open_];
    if (field.size() + piece.size() > kMaxReportBody)
      return reader.Refuse("field too long");
    field.append(piece);
  }

  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Of(data).Refuse("a DTD is not allowed");
  }
  static void OnEntity(void* data,
                       const XML_Char*,
                       int,
                       const XML_Char*,
                       int,
                       const XML_Char*,
                       const XML_Char*,
                       const XML_Char*,
                       const XML_Char*) {
    Of(data).Refuse("an entity declaration is not allowed");
  }
  static void OnInstruction(void* data, const XML_Char*, const XML_Char*) {
    Of(data).Refuse("a processing instruction is not allowed");
  }

  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser_;
  Texts* texts_ = nullptr;
  std::size_t next_ = 0;
  std::size_t open_ = kElementCount;
  int depth_ = 0;
  std::string refusal_;
};

// A decimal count without sign or leading zeros, 0 to 2^31-1 (the service's 32-bit counters).
bool ReadCount(std::string_view text, std::int64_t& value) {
  // Ten characters are enough for 2147483647 and cannot overflow 64 bits, so a larger value like
  // 9999999999 parses and falls to the range check below.
  if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
    return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && value >= 0 &&
         value <= 0x7FFFFFFF;
}

bool ReadEvents(std::string_view text, Report& report) {
  constexpr std::string_view kFirst = "event1=", kSecond = ",event2=";
  // For "event1=3,event2=0" the comma is at 8, so the first count is the one character at 7 and
  // the second starts at 16.
  std::size_t comma = text.find(',');
  if (!text.starts_with(kFirst) || comma == std::string_view::npos ||
      text.substr(comma, kSecond.size()) != kSecond)
    return false;
  return ReadCount(text.substr(kFirst.size(), comma - kFirst.size()), report.event1) &&
         ReadCount(text.substr(comma + kSecond.size()), report.event2);
}

std::vector<std::string> SplitBars(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty())
    return parts;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = text.find('|', start);
    // Without a further bar, bar - start is a huge unsigned count that substr clips to the rest.
    // "3||7" yields "3", "" and "7", and a trailing bar yields a last empty piece.
    parts.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos)
      return parts;
    start = bar + 1;
  }
}

bool IsVisitorId(std::string_view text) {
  if (text.size() != 36)
    return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

ParseOutcome CheckFields(Texts& texts, Report& report) {
  if (texts[1] != "1.0" || texts[2] != "aitesselglintwispprod")
    return {false, "unknown document version or suite"};
  if (!IsVisitorId(texts[3]))
    return {false, "visitor identifier is not a UUID"};
  if (texts[13] != "o" || texts[14] != "Prototype")
    return {false, "unknown link fields"};
  for (std::size_t index : {5, 6, 7, 8, 12}) {
    if (texts[index].size() > kMaxKeyText)
      return {false, std::string("<") + kElements[index].name + "> too long"};
  }
  report.key = {std::move(texts[5]), std::move(texts[6]), std::move(texts[7]), std::move(texts[8]),
                std::move(texts[12])};
  if (!ReadEvents(texts[11], report))
    return {false, "events out of form or range"};
  report.items = SplitBars(texts[9]);
  // The views point into report.items, which must not change while seen is in use.
  std::set<std::string_view> seen;
  for (const std::string& item : report.items) {
    if (!IsKnownItem(item) || !seen.insert(item).second)
      return {false, "unknown or repeated item in the list"};
  }
  // A hit lists items only with the positive count they share (and likewise log texts).
  if (!report.items.empty() && report.event1 == 0)
    return {false, "items listed with a count of 0"};
  // A log text may itself hold "|" (the document does not escape it), so such a text arrives
  // as several; empty pieces carry nothing to count.
  for (std::string& text : SplitBars(texts[10])) {
    if (!text.empty())
      report.logs.push_back(std::move(text));
  }
  if (!report.logs.empty() && report.event2 == 0)
    return {false, "log texts with a count of 0"};
  return {true, {}};
}

}  // namespace

// Leading zeros are refused so that each item has one spelling; otherwise "7" and "07" would pass
// CheckFields as different items. "GLM255" is known, "GLM256" and an empty item are not.
bool IsKnownItem(std::string_view item) {
  auto number = [](std::string_view digits, int low, int high) {
    int value = 0;
    if (digits.empty() || digits.size() > 3 || digits[0] == '0')
      return false;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return error == std::errc() && end == digits.data() + digits.size() && value >= low &&
           value <= high;
  };
  if (item == "CS2" || item == "CS3")
    return true;
  if (item.starts_with("GLM"))
    return number(item.substr(3), 1, 255);
  return number(item, 1, kApiItems);
}

ParseOutcome ParseReport(std::string_view body, Report& report) {
  if (body.size() > kMaxReportBody)
    return {false, "body too large"};
  Texts texts;
  Reader reader;
  ParseOutcome outcome = reader.Read(body, texts);
  if (!outcome.ok)
    return outcome;
  // Clears what the caller's report held, since CheckFields appends to logs instead of replacing
  // them.
  report = Report();
  return CheckFields(texts, report);
}

}  // namespace glint::collector
