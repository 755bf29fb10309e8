// glint-collector as a program, over the network, against senders that do not play by the
// rules: refused documents are answered 4xx, counted as rejected and leave nothing stored; slow
// and idle connections are cut at their time-outs; memory stays bounded; every text the
// dashboard shows is escaped.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/collector/collector_process.h"
#include "tests/support/program_runner.h"
#include "tools/collector/report_parser.h"

namespace glint::testing {
namespace {

// A raw loopback connection to the collector's port; closed on destruction.
class RawConnection {
 public:
  // A failed socket() leaves fd_ at -1; connect() then fails too and connected_ stays false, so
  // tests check connected() before they rely on the connection.
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    timeval wait{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    // MSG_NOSIGNAL matters because the collector is expected to close these connections: writing
    // to a closed one would otherwise raise SIGPIPE and end the whole test program. Here it only
    // makes Send return false, as does a partial write.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrived so far; `closed` turns true once the collector has closed the connection.
  std::string Receive(bool& closed) {
    char buffer[4096];
    // The read never blocks and takes at most 4096 bytes, so callers poll and append the pieces.
    // An empty result means either nothing yet or closed, and only `closed` tells the two apart.
    ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    // Zero bytes is an orderly close; an error such as a reset counts as closed too. EAGAIN only
    // means that nothing has arrived. The flag is never set back to false, so the caller must
    // initialise it.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
      closed = true;
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
  }

 private:
  int fd_;
  bool connected_ = false;
};

// For the tests that write request bytes by hand: RawConnection does no TLS handshake, so the
// collector has to listen in plain HTTP.
CollectorOptions Plain() {
  CollectorOptions options;
  options.plain_http = true;
  return options;
}

// Each call fetches the export anew, so a string taken before a post does not show it and must be
// fetched again.
std::string Totals(const CollectorProcess& collector) {
  return collector.Dashboard("/export.json").body;
}

TEST(CollectorThreshold, AnswersTheConfiguredDial) {
  // The threshold is a start option, so each value needs its own collector. The body is compared
  // whole, line end included: 500 must give "ThresholdValue=500\r\n".
  for (int threshold : {0, 500, 10000}) {
    CollectorOptions options;
    options.threshold = threshold;
    CollectorProcess collector(options);
    ASSERT_TRUE(collector.Start());
    HttpAnswer answer = collector.GetThreshold();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "ThresholdValue=" + std::to_string(threshold) + "\r\n");
  }
}

TEST(CollectorHostile, RefusedDocumentsAre4xxCountedAndLeaveNothingStored) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.Start());
  const std::string good = SampleReport("17", 2, "log", 1);
  // The bodies are empty, a DTD with an external entity, 50000 opening brackets, a report with two
  // bytes that cannot occur in UTF-8, and one whose event1 does not fit 32 bits. The last is
  // spliced: "event1=2" is 8 characters long, hence the + 8. A body added here also changes the
  // totals expected below.
  const std::pair<std::string, int> refused[] = {
      {"", 400},
      {"<!DOCTYPE request [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><request>&x;</request>", 400},
      {std::string(50000, '<'), 400},
      {good.substr(0, good.find("log")) + "\xFF\xFE" + good.substr(good.find("log")), 400},
      {good.substr(0, good.find("event1=2")) + "event1=99999999999" +
           good.substr(good.find("event1=2") + 8),
       400},
  };
  for (const auto& [body, status] : refused)
    EXPECT_EQ(collector.PostReport(body).status, status) << body.substr(0, 80);
  std::string totals = Totals(collector);
  EXPECT_EQ(JsonNumber(totals, "hits"), 0) << totals;
  EXPECT_EQ(JsonNumber(totals, "rejected"), 5) << totals;
  // A stored row is exported with a "count" key, so the absence of that key anywhere in the JSON
  // shows that no table got a row, not just that the hit total is zero.
  EXPECT_EQ(totals.find("\"count\""), std::string::npos) << "something was stored: " << totals;

  // The collector is still well after all of it.
  EXPECT_EQ(collector.PostReport(good).status, 200);
  totals = Totals(collector);
  EXPECT_EQ(JsonNumber(totals, "hits"), 1) << totals;
  // Refused documents count here as well: 5 refused and 1 accepted make 6, while hits counts the
  // accepted one alone.
  EXPECT_EQ(JsonNumber(totals, "documents"), 6) << totals;
}

TEST(CollectorHostile, ASlowBodyIsCutAtItsDeadline) {
  CollectorProcess collector(Plain());
  ASSERT_TRUE(collector.Start());
  RawConnection slow(collector.port());
  ASSERT_TRUE(slow.connected());
  // The headers promise 100000 bytes. At the pace below that would take more than a day, so only a
  // deadline for the body as a whole can end the request in time.
  ASSERT_TRUE(
      slow.Send("POST /b/ss//6 HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: https\r\n"
                "Content-Length: 100000\r\n\r\n"));
  // A byte a second: every single read is within the read time-out, the whole body is not.
  std::string answer;
  bool closed = false;
  auto start = std::chrono::steady_clock::now();
  // The 40 seconds keep a collector that never cuts the connection from hanging the test. They lie
  // above the 30 seconds allowed below, so running into this limit is a failure.
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(40)) {
    if (!slow.Send("<"))
      break;
    answer += slow.Receive(closed);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the sender's pace, not a wait
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408")) << answer;
  // The count is polled because it is read over another connection, and the test does not assume
  // it is already visible when the 408 arrives.
  EXPECT_TRUE(WaitUntil([&] { return JsonNumber(Totals(collector), "rejected") == 1; }))
      << Totals(collector);
}

TEST(CollectorHostile, AnOversizedBodyIsRefusedBeforeItIsRead) {
  CollectorProcess collector(Plain());
  ASSERT_TRUE(collector.Start());
  // One byte over 2^20, a number too large for 64 bits, and a value that is not a number: a length
  // that wrapped or was read only up to the "x" would look acceptable.
  for (const char* length : {"1048577", "99999999999999999999", "12x"}) {
    RawConnection big(collector.port());
    ASSERT_TRUE(big.connected());
    // Only the nine bytes of "<request>" follow the headers, so a collector that waited for the
    // declared body would not answer. The refusal has to come from the length alone.
    ASSERT_TRUE(big.Send(std::string("POST /b/ss//6 HTTP/1.1\r\nHost: x\r\nX-Forwarded-Proto: "
                                     "https\r\nContent-Length: ") +
                         length + "\r\n\r\n<request>"));
    std::string answer;
    bool closed = false;
    // The answer and the close can arrive in different polls, so the pieces are gathered until the
    // connection is closed.
    EXPECT_TRUE(WaitUntil([&] {
      answer += big.Receive(closed);
      return closed;
    })) << length;
    // The exact code is left open, since the three lengths are wrong in different ways. The
    // rejected total below likewise asks for at least one, not three.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 4")) << length << ": " << answer;
  }
  std::string totals = Totals(collector);
  EXPECT_EQ(JsonNumber(totals, "hits"), 0) << totals;
  EXPECT_GE(JsonNumber(totals, "rejected"), 1) << totals;
}

TEST(CollectorHostile, ManyIdleConnectionsAreClosedAndMemoryStaysBounded) {
  CollectorProcess collector(Plain());
  ASSERT_TRUE(collector.Start());
  // The connections are held through pointers so that all of them stay open together:
  // RawConnection closes its descriptor in its destructor, and a copy would close it a second
  // time.
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(collector.port()));
    // Half of them start a request and stop in the middle of its headers.
    if (i % 2)
      (void)idle.back()->Send("POST /b/ss//6 HTTP/1.1\r\nHost: x\r\n");
  }
  // A real document still gets through, and every idle connection is closed by the collector.
  HttpAnswer answer;
  // The post is retried because it may not get through while the idle connections take up the
  // collector. Several attempts may be made, so no exact hit count is checked afterwards.
  ASSERT_TRUE(WaitUntil(
      [&] {
        answer = collector.PostReport(SampleReport("3", 4, "", 0));
        return answer.status == 200;
      },
      std::chrono::seconds(90)));
  std::size_t open = idle.size();
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Each pass counts from zero. A closed connection reports closed again on the next read,
        // so it is not counted as open later. The counter lives outside the lambda so that the
        // failure message can print the last pass.
        open = 0;
        for (auto& connection : idle) {
          bool closed = false;
          (void)connection->Receive(closed);
          open += closed ? 0 : 1;
        }
        return open == 0;
      },
      std::chrono::seconds(90)))
      << open << " still open";
  // The figure is in KiB, so the limit is 256 MiB. It is a peak, so memory used during the flood
  // counts even if it has been released since.
  EXPECT_LT(collector.PeakMemoryKib(), 256 * 1024);
}

TEST(CollectorHostile, KeepAliveCarriesManyDocumentsAndAllAreStored) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.Start());
  httplib::SSLClient client("127.0.0.1", collector.port());
  // This client is not given the collector's CA certificate, so the handshake needs verification
  // switched off.
  client.enable_server_certificate_verification(false);
  client.set_keep_alive(true);
  for (int i = 0; i < 50; ++i) {
    auto result = client.Post("/b/ss//6", SampleReport("GLM9", 1, "", 0), "text/xml");
    ASSERT_TRUE(result);
    ASSERT_EQ(result->status, 200);
  }
  std::string totals = Totals(collector);
  EXPECT_EQ(JsonNumber(totals, "hits"), 50) << totals;
  // The 50 posts each carry event1=1 for the same item, so they add up in one row. Its label is
  // the bare number, without the GLM prefix.
  EXPECT_NE(totals.find("{\"label\":\"9\",\"count\":50}"), std::string::npos) << totals;
}

TEST(CollectorDashboard, EveryTextItShowsIsEscaped) {
  CollectorProcess collector;
  ASSERT_TRUE(collector.Start());
  const std::string script = "<script>alert(1)</script>";
  // The quote and bracket at the front would end an HTML attribute and its tag if the text were
  // written unescaped. The log text below holds two entries, split at the bar: a script tag and a
  // spreadsheet formula.
  const std::string agent = "\"><img src=x onerror=alert(2)> Chrome/1";
  ASSERT_EQ(
      collector.PostReport(SampleReport("1", 1, script + "|=HYPERLINK(\"x\")", 2, agent)).status,
      200);
  std::string page = collector.Dashboard("/").body;
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("<img"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  std::string csv = collector.Dashboard("/export.csv?table=logs").body;
  // The apostrophe keeps a spreadsheet from running the text as a formula. The field is quoted,
  // its inner quotes are doubled, and the count of 2 follows outside the quotes.
  EXPECT_NE(csv.find("\"'=HYPERLINK(\"\"x\"\")\",2"), std::string::npos) << csv;
  std::string json = collector.Dashboard("/export.json?table=logs").body;
  EXPECT_NE(json.find("\\u003cscript\\u003e"), std::string::npos) << json;
  EXPECT_EQ(collector.Dashboard("/?from=2026-01-01&to=<x>").status, 400);
  EXPECT_EQ(collector.Dashboard("/export.csv?table=nope").status, 404);
}

TEST(CollectorDashboard, ABearerTokenGuardsItAndOffLoopbackOneIsRequired) {
  auto folder = std::filesystem::path(::testing::TempDir()) / "collector-token";
  std::filesystem::create_directories(folder);
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the collector reads it. The final newline is not part of the token: the request below
  // is accepted without it.
  std::ofstream(folder / "token") << "s3cret-token\n";
  {
    CollectorOptions options;
    options.extra_args = {"--dashboard-token-file", (folder / "token").string()};
    CollectorProcess collector(options);
    ASSERT_TRUE(collector.Start());
    EXPECT_EQ(collector.Dashboard("/").status, 401);
    // This token has the same length as the right one, so a check of the length alone would let it
    // through.
    EXPECT_EQ(collector.Dashboard("/", "wrong-token!").status, 401);
    EXPECT_EQ(collector.Dashboard("/", "s3cret-token").status, 200);
  }
  ProgramOptions options;
  // A collector that accepted these arguments would keep running, so the deadline is what ends the
  // test in that case. Port 0 lets the system pick free ports, so a clash cannot be the cause of
  // the exit code 1.
  options.deadline = std::chrono::seconds(20);
  ProgramRun run =
      RunBuiltProgram(BuiltProgram("glint-collector"),
                      {"--database", (folder / "c.db").string(), "--plain-http", "--port", "0",
                       "--dashboard-address", "0.0.0.0", "--dashboard-port", "0"},
                      options);
  EXPECT_EQ(run.exit_code, 1) << run.output;
  EXPECT_NE(run.output.find("needs a bearer token"), std::string::npos) << run.output;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace glint::testing
