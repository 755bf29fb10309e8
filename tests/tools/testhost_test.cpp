// glint-testhost as the download and collection host: complete empty answers, rules by request
// number, every POST recorded, and a port file it cannot write reported as such.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_host.h"

namespace glint::testing {
namespace {

constexpr const char16_t* kHost = u"collect.glint.test";

struct Answer {
  DWORD error = 0;  // of the first call that failed, 0 when the exchange completed
  DWORD status = 0;
  std::string body;
};

// One HTTPS exchange through the machine's WinHTTP, handles closed whatever happens.
Answer Exchange(const char16_t* verb, const char16_t* path, const std::string& body = {}) {
  Answer answer;
  HINTERNET session =
      WinHttpOpen(u"testhost test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  HINTERNET connect = WinHttpConnect(session, kHost, INTERNET_DEFAULT_HTTPS_PORT, 0);
  HINTERNET request = WinHttpOpenRequest(connect, verb, path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  WinHttpSetTimeouts(request, 5000, 5000, 5000, 5000);
  auto data = const_cast<char*>(body.data());
  auto size = static_cast<DWORD>(body.size());
  if (!WinHttpSendRequest(request, nullptr, 0, body.empty() ? nullptr : data, size, size, 0) ||
      !WinHttpReceiveResponse(request, nullptr)) {
    answer.error = GetLastError();
  } else {
    DWORD length = sizeof(answer.status);
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &answer.status, &length,
                        WINHTTP_NO_HEADER_INDEX);
    while (true) {
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) {
        answer.error = GetLastError();
        break;
      }
      if (available == 0)
        break;
      std::string chunk(available, '\0');
      DWORD got = 0;
      if (!WinHttpReadData(request, chunk.data(), available, &got)) {
        answer.error = GetLastError();
        break;
      }
      answer.body.append(chunk, 0, got);
    }
  }
  for (HINTERNET h : {request, connect, session})
    WinHttpCloseHandle(h);
  return answer;
}

class TestHostToolTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    host_.emplace(TestHostOptions{{"collect.glint.test"}, true});
    ASSERT_TRUE(host_->Start());
  }
  void TearDown() override {
    host_.reset();
    MachineTest::TearDown();
  }
  std::optional<TestHost> host_;
};

// An empty file is a 200 with Content-Length 0: the client gets its empty body at once instead
// of waiting for a body that never ends.
TEST_F(TestHostToolTest, EmptyFileIsACompleteEmptyAnswer) {
  host_->AddFile("/empty.txt", "");
  host_->Expect("GET", "/empty.txt");
  Answer answer = Exchange(u"GET", u"/empty.txt");
  EXPECT_EQ(answer.error, 0u);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, "");
}

// A file is served in pieces as the connection takes them: every byte arrives in order, and a
// rule that cuts the answer short cuts it at its exact byte, inside a piece.
TEST_F(TestHostToolTest, FilesOfManyPiecesArriveByteForByteAndCutWhereTheRuleSays) {
  std::string content(3 * 256 * 1024 + 123, '\0');
  for (std::size_t i = 0; i < content.size(); ++i)
    content[i] = static_cast<char>((i * 131 + i / 4093) % 251);
  struct Case {
    const char16_t* path;
    std::size_t cut;  // bytes served before the connection is closed; npos: all
  };
  const Case cases[] = {{u"/whole.bin", std::string::npos}, {u"/cut.bin", 300001}};
  host_->AddFile("/whole.bin", content);
  host_->AddFile("/cut.bin", content);
  host_->AddRule("/cut.bin", "close-after", "300001");
  host_->Expect("GET", "/whole.bin");
  host_->Expect("GET", "/cut.bin");
  for (const Case& c : cases) {
    Answer answer = Exchange(u"GET", c.path);
    EXPECT_EQ(answer.status, 200u);
    bool whole = c.cut == std::string::npos;
    EXPECT_EQ(answer.error == 0, whole);
    ASSERT_EQ(answer.body.size(), whole ? content.size() : c.cut);
    EXPECT_TRUE(answer.body == content.substr(0, answer.body.size()));
  }
}

// The upload pattern: the first POST is refused, the second loses its connection, the third
// gets through; every one is recorded with its body.
TEST_F(TestHostToolTest, RulesAnswerByRequestNumberAndEveryPostIsRecorded) {
  host_->AddRule("/report", "status", "503 nth=1");
  host_->AddRule("/report", "close", "nth=2");
  host_->AddRule("/report", "status", "500 nth=4-");
  host_->Expect("POST", "/report", 5);
  std::vector<Answer> answers;
  for (int i = 1; i <= 5; ++i)
    answers.push_back(Exchange(u"POST", u"/report", "hits " + std::to_string(i)));
  EXPECT_EQ(answers[0].status, 503u);
  EXPECT_NE(answers[1].error, 0u);  // no answer at all
  EXPECT_EQ(answers[1].status, 0u);
  EXPECT_EQ(answers[2].error, 0u);
  EXPECT_EQ(answers[2].status, 200u);
  EXPECT_EQ(answers[3].status, 500u);
  EXPECT_EQ(answers[4].status, 500u);
  auto requests = host_->Requests();
  ASSERT_EQ(requests.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].body, "hits " + std::to_string(i + 1));
    EXPECT_NE(requests[i].headers.find("Content-Length: 6"), std::string::npos);
  }
}

// As its own proxy the host answers under its names without any host mapping, through the
// CONNECT tunnel that the machine's WinHTTP opens, one tunnel per request.
using TestHostAsProxyTest = MachineTest;

TEST_F(TestHostAsProxyTest, TunnelsConnectRequestsToTheHost) {
  TestHost host(TestHostOptions{{"collect.glint.test"}, true, true});
  ASSERT_TRUE(host.Start());
  host.AddFile("/threshold.txt", "ThresholdValue=7");
  host.Expect("GET", "/threshold.txt", 2);
  for (int i = 0; i < 2; ++i) {
    Answer answer = Exchange(u"GET", u"/threshold.txt");
    EXPECT_EQ(answer.error, 0u);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "ThresholdValue=7");
  }
}

TEST(TestHostProgram, PortFileThatCannotBeWrittenIsReported) {
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-porttest-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  std::filesystem::path folder = pattern;
  std::filesystem::create_directories(folder / "root");
  ProgramOptions options;
  options.deadline = std::chrono::seconds(30);
  auto run =
      RunBuiltProgram(BuiltProgram("glint-testhost"),
                      {"--root", (folder / "root").string(), "--tls-dir", (folder / "tls").string(),
                       "--port-file", (folder / "no-such-folder" / "port").string()},
                      options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.output.find("cannot write the port file " +
                            (folder / "no-such-folder" / "port").string()),
            std::string::npos)
      << run.output;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace glint::testing
