/*
 * Runs expat over a whole document held in memory and gathers element text through three callbacks
 * that share one State. Text collects in a single buffer, which is stored under the element's name
 * when its end tag arrives.
 */
#include "tests/feedback_analytics/xml_check.h"

#include <expat.h>

#include <vector>

namespace {

struct State {
  XmlCheck* check;
  std::vector<std::string> open;
  std::string text;
};

void XMLCALL Start(void* data, const XML_Char* name, const XML_Char**) {
  auto* state = static_cast<State*>(data);
  state->open.push_back(name);
  // Clearing here and in End keeps only the text after the last child: <a>x<b>y</b>z</a> stores
  // "z" for a.
  state->text.clear();
}

void XMLCALL End(void* data, const XML_Char* name) {
  auto* state = static_cast<State*>(data);
  state->check->texts[name] = state->text;
  state->text.clear();
  state->open.pop_back();
}

void XMLCALL Characters(void* data, const XML_Char* text, int length) {
  // Expat may deliver one run of text in several calls and does not terminate it, hence the append
  // with a length.
  static_cast<State*>(data)->text.append(text, static_cast<std::size_t>(length));
}

}  // namespace

XmlCheck CheckXml(const std::string& document) {
  XmlCheck check;
  State state{&check, {}, {}};
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetUserData(parser, &state);
  XML_SetElementHandler(parser, Start, End);
  XML_SetCharacterDataHandler(parser, Characters);
  check.well_formed =
      XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  if (!check.well_formed)
    check.error = XML_ErrorString(XML_GetErrorCode(parser));
  XML_ParserFree(parser);
  return check;
}
