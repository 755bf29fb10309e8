// The feedback service's HTTPS client against a test host: the body only for status 200, the
// status of every answer, POST with its content type, and status 0 when no host answers.
#include <gtest/gtest.h>

#include "feedback/runtime/feedback_https_client.h"
#include "tests/feedback_runtime/runtime_fixture.h"
#include "tests/support/test_host.h"

namespace glint::testing {
namespace {

// Each test gets its own host, started before the test body and stopped before the base fixture is
// torn down. Rules set the status for two of the paths, and the host records requests so a test
// can check what was sent.
class HttpsClientTest : public FeedbackRuntimeTest {
 protected:
  void SetUp() override {
    FeedbackRuntimeTest::SetUp();
    host_ = std::make_unique<TestHost>(TestHostOptions{{"files.glintplayer.example"}, true});
    host_->AddFile("/ok.txt", "ThresholdValue=12");
    // This path has a real body, so an empty result for it shows that the client dropped the body
    // because of the 201.
    host_->AddFile("/created.txt", "not read");
    host_->AddRule("/created.txt", "status", "201");
    host_->AddRule("/missing.txt", "status", "404");
    host_->AllowAnyRequests();
    // A fatal failure here makes GoogleTest skip the test body, but TearDown still runs, with
    // host_ already set.
    ASSERT_TRUE(host_->Start());
  }
  void TearDown() override {
    host_->Stop();
    FeedbackRuntimeTest::TearDown();
  }
  std::unique_ptr<TestHost> host_;
};

TEST_F(HttpsClientTest, BodyIsReadOnlyForStatus200) {
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/ok.txt", 200, "ThresholdValue=12"}, {"/created.txt", 201, ""}, {"/missing.txt", 404, ""}};
  for (const auto& c : cases) {
    // A fresh client for each case, so no status carries over from the one before.
    FeedbackHttpsClient client("files.glintplayer.example", c.path);
    EXPECT_EQ(client.Request("GET", "ignored"), c.body) << c.path;
    EXPECT_EQ(client.status(), c.status) << c.path;
  }
}

TEST_F(HttpsClientTest, PostSendsTheBodyAsXml) {
  FeedbackHttpsClient client("files.glintplayer.example", "/b/ss//6");
  (void)client.Request("POST", "<request/>");
  auto requests = host_->Requests();
  // Fatal, since the checks below index the first request; it also shows that one call sends
  // exactly one request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/b/ss//6");
  EXPECT_EQ(requests[0].body, "<request/>");
  EXPECT_NE(requests[0].headers.find("Content-Type: text/xml; charset=utf-8"), std::string::npos)
      << requests[0].headers;
}

TEST_F(HttpsClientTest, NoHostGivesStatusZeroAndAnEmptyResponse) {
  // This name is not the one the host was given, so no answer comes and the status stays 0, which
  // no HTTP answer uses.
  FeedbackHttpsClient client("nowhere.glintplayer.example", "/ok.txt");
  EXPECT_EQ(client.Request("GET", ""), "");
  EXPECT_EQ(client.status(), 0);
}

}  // namespace
}  // namespace glint::testing
