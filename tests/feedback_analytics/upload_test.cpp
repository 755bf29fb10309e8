// The upload rule over a recording stand-in for the collection host and the clock.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "feedback/analytics/upload.h"

namespace {

// Answers each request with the next status of a script (the last one repeats), and records
// what was sent and every pause.
struct RecordingHost {
  // Must hold at least one status: the index computed in Upload has nothing to pick from an empty
  // script.
  std::vector<int> script;
  std::vector<std::string> sent;
  std::vector<std::uint32_t> pauses;

  bool Upload(std::size_t hit_count) {
    std::vector<ReportHit> hits(hit_count);
    // Numbering the hits makes their documents distinct, so a resend of "doc 1" can be told from a
    // first send of "doc 2".
    for (std::size_t i = 0; i < hit_count; ++i)
      hits[i].list = std::to_string(i);
    auto build = [](const ReportHit& hit) { return "doc " + hit.list; };
    auto send = [this](const std::string& document) {
      sent.push_back(document);
      // The request is recorded before this lookup, so the first one reads index 0. With {201,
      // 299}, a third request would give min(3, 2) - 1 = 1 and get 299 again.
      return script[std::min(sent.size(), script.size()) - 1];
    };
    auto sleep = [this](std::uint32_t seconds) { pauses.push_back(seconds); };
    return UploadReportHits(hits, build, send, sleep);
  }
};

// Repeat(200, 4, {302}) gives 200, 200, 200, 200, 302, and the host goes on answering 302 after
// that.
std::vector<int> Repeat(int status, std::size_t times, std::vector<int> then = {}) {
  std::vector<int> script(times, status);
  script.insert(script.end(), then.begin(), then.end());
  return script;
}

TEST(Upload, RetriesPausesAndTheAcceptanceRule) {
  // The expected numbers follow from three rules. Status 0, 4xx and 5xx are retried after 300, 600
  // and, for the first hit only, 1200 seconds, while 199, 302 and 600 end the upload without a
  // pause. Accepting half the hits is enough: 5 of 10 succeeds, 4 of 10 and 1 of 3 fail. With 500
  // on the sixth of ten, five accepted requests and three tries make 8, and the remaining hits are
  // not sent.
  struct Case {
    const char* what;
    std::size_t hits;
    std::vector<int> script;
    bool result;
    std::size_t requests;
    std::vector<std::uint32_t> pauses;
  } cases[] = {
      {"all accepted", 3, {200}, true, 3, {}},
      {"201 and 299 count", 2, {201, 299}, true, 2, {}},
      {"302 after four of ten", 10, Repeat(200, 4, {302}), false, 5, {}},
      {"500 forever on the sixth of ten", 10, Repeat(200, 5, {500}), true, 8, {300, 600}},
      {"unreachable host", 4, {0}, false, 4, {300, 600, 1200}},
      {"first hit recovers on its last try", 1, {503, 0, 400, 200}, true, 4, {300, 600, 1200}},
      {"pause resets only on acceptance",
       3,
       {500, 200, 599, 599, 200, 200},
       true,
       6,
       {300, 300, 600}},
      {"199 stops", 2, {199}, false, 1, {}},
      {"600 stops", 2, {200, 600}, true, 2, {}},
      {"one of three", 3, {200, 404}, false, 4, {300, 600}},
      {"no hits", 0, {200}, false, 0, {}},
  };
  for (const Case& c : cases) {
    RecordingHost host{c.script, {}, {}};
    EXPECT_EQ(host.Upload(c.hits), c.result) << c.what;
    EXPECT_EQ(host.sent.size(), c.requests) << c.what;
    EXPECT_EQ(host.pauses, c.pauses) << c.what;
  }
}

TEST(Upload, SameHitIsSentAgainAndHitsGoInOrder) {
  RecordingHost host{{200, 500, 200, 200}, {}, {}};
  EXPECT_TRUE(host.Upload(3));
  EXPECT_EQ(host.sent, (std::vector<std::string>{"doc 0", "doc 1", "doc 1", "doc 2"}));
}

TEST(Upload, AThrowingSenderMeansFailure) {
  std::vector<ReportHit> hits(2);
  int calls = 0;
  auto send = [&](const std::string&) -> int {
    // One of two hits accepted would be enough when a status ends the upload, as in "600 stops";
    // an exception makes the result false all the same.
    if (++calls == 2)
      throw std::runtime_error("Unable to convert");
    return 200;
  };
  EXPECT_FALSE(UploadReportHits(
      hits, [](const ReportHit&) { return std::string(); }, send, [](std::uint32_t) {}));
}

}  // namespace
