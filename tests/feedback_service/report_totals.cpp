/*
 * Checks one uploaded report body for the expected XML layout and adds its two counts to running
 * totals keyed by item and by log text. A body that fails a check leaves the totals untouched.
 */
#include "tests/feedback_service/report_totals.h"

#include <gtest/gtest.h>

#include <rapidxml/rapidxml.hpp>

#include <cstdio>
#include <sstream>
#include <vector>

#include "feedback/analytics/api_name_table.h"

namespace glint::testing {
namespace {

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  // Empty text gives no parts, and a trailing separator adds none: "a|b|" gives just a and b.
  for (std::string part; std::getline(in, part, separator);)
    parts.push_back(part);
  return parts;
}

}  // namespace

// Parses one request body; false (with a failure) when it is not the expected document.
bool AddDocument(std::string body, ReportTotals& totals) {
  rapidxml::xml_document<> document;
  try {
    // The parse works in place: it writes terminators into body and the nodes point into it, so
    // body must stay alive and unchanged while they are used.
    document.parse<0>(body.data());
  } catch (const rapidxml::parse_error& error) {
    ADD_FAILURE() << "not well-formed: " << error.what() << "\n" << body;
    return false;
  }
  rapidxml::xml_node<>* request = document.first_node("request");
  rapidxml::xml_node<>* context = request ? request->first_node("contextData") : nullptr;
  rapidxml::xml_node<>* events = request ? request->first_node("events") : nullptr;
  if (context == nullptr || events == nullptr || !context->first_node("glintplayer.list") ||
      !context->first_node("glintplayer.logs")) {
    ADD_FAILURE() << "unexpected document: " << body;
    return false;
  }
  long event1 = -1, event2 = -1;
  if (std::sscanf(events->value(), "event1=%ld,event2=%ld", &event1, &event2) != 2) {
    ADD_FAILURE() << "unexpected events: " << events->value();
    return false;
  }
  // Each listed item gets the full count: "7|9" with event1=3 adds 3 to both.
  for (const std::string& item : Split(context->first_node("glintplayer.list")->value(), '|'))
    totals.items[item] += event1;
  for (const std::string& log : Split(context->first_node("glintplayer.logs")->value(), '|'))
    totals.logs[log] += event2;
  ++totals.documents;
  return true;
}

std::string ApiCode(const char* name) {
  return std::to_string(ApiCodeMap().Find(name));
}

}  // namespace glint::testing
