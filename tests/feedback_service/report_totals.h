// What a collection host's report documents say, added up, so that a test can compare the
// uploads with what the players sent.
#pragma once

#include <map>
#include <string>

namespace glint::testing {

// item -> sum of event1 over the hits that list it, log text -> sum of event2 over the hits that
// carry it.
struct ReportTotals {
  std::map<std::string, long> items;
  std::map<std::string, long> logs;
  int documents = 0;
};

// Parses one request body into `totals`; false (with a failure) when it is not the expected
// document.
bool AddDocument(std::string body, ReportTotals& totals);

// The code under which a report lists an API name.
std::string ApiCode(const char* name);

}  // namespace glint::testing
