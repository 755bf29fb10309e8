// WinHTTP against a real HTTPS host on loopback: what arrives, and the error codes of every way
// a network exchange fails.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/windows.h"
#include "platform/winhttp/network_settings.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/test_host.h"

namespace glint::testing {
namespace {

// Runs complete WinHTTP exchanges against a TLS server that a test starts with StartHost and loads
// with files, rules and the requests it expects. Open creates the three handles in an Exchange;
// SendError, WinHttpReceiveResponse, StatusCode and ReadBody then follow in that order, since a
// response can only be read after a send. Helpers return the last error as a value, with 0 for
// success, so tests compare exact codes. Exchanges are locals and close their handles before
// TearDown stops the host, which then checks the requests it received.
constexpr const char16_t* kHost = u"test-download.glintplayer.example";

// One request's handles, closed in the customary order.
struct Exchange {
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  // Null handles are skipped, so an Exchange whose opening stopped halfway still closes what it
  // has.
  ~Exchange() {
    for (HINTERNET h : {request, connect, session}) {
      if (h != nullptr)
        WinHttpCloseHandle(h);
    }
  }
};

// Returns void because the ASSERT macros need it. A failed assertion leaves only this function,
// and the test itself continues with the remaining handles null.
void Open(Exchange& x, const char16_t* host, const char16_t* path, const char16_t* verb = u"GET") {
  x.session = WinHttpOpen(u"winhttp test", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, nullptr, nullptr, 0);
  ASSERT_NE(x.session, nullptr);
  x.connect = WinHttpConnect(x.session, host, INTERNET_DEFAULT_HTTPS_PORT, 0);
  ASSERT_NE(x.connect, nullptr);
  x.request = WinHttpOpenRequest(x.connect, verb, path, nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  ASSERT_NE(x.request, nullptr);
}

DWORD StatusCode(HINTERNET request) {
  // The size goes in as the room in bytes. The number flag asks for a DWORD instead of text.
  DWORD code = 0, size = sizeof(code);
  EXPECT_EQ(
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX),
      TRUE);
  return code;
}

// Reads the body as a client does; returns the error of a failed call, or 0.
DWORD ReadBody(HINTERNET request, std::string& body) {
  while (true) {
    DWORD available = 0;
    // Asks how much can be read, then reads at most that much; zero bytes available means that the
    // body has ended.
    if (!WinHttpQueryDataAvailable(request, &available))
      return GetLastError();
    if (available == 0)
      return 0;
    std::string chunk(available, '\0');
    DWORD got = 0;
    if (!WinHttpReadData(request, chunk.data(), available, &got))
      return GetLastError();
    // Only the bytes actually read are kept, as a read may deliver fewer than announced. Whatever
    // came before an error stays in body, which the tests of interrupted bodies rely on.
    body.append(chunk, 0, got);
  }
}

// The error WinHttpSendRequest leaves, or 0 when it succeeds.
DWORD SendError(Exchange& x) {
  // If a failed send set no error, the sentinel would be returned and match none of the expected
  // codes.
  SetLastError(kSentinel);
  if (WinHttpSendRequest(x.request, nullptr, 0, nullptr, 0, 0, 0))
    return 0;
  return GetLastError();
}

class WinHttpNetworkTest : public MachineTest {
 protected:
  void StartHost(bool trusted = true) {
    // The host's certificate is for this one name; the flag decides whether the machine trusts its
    // issuer.
    host_.emplace(TestHostOptions{{"test-download.glintplayer.example"}, trusted});
    ASSERT_TRUE(host_->Start());
  }
  void TearDown() override {
    host_.reset();  // stops the host and checks what it received
    MachineTest::TearDown();
  }
  // Optional, so that tests of unreachable hosts can do without a server and others can start it
  // partway through.
  std::optional<TestHost> host_;
};

TEST_F(WinHttpNetworkTest, GetDeliversStatusAndBodyAndSendsTheAgent) {
  StartHost();
  host_->AddFile("/pub/a.xml", "<version/>");
  host_->Expect("GET", "/pub/a.xml");
  Exchange x;
  Open(x, kHost, u"/pub/a.xml");
  ASSERT_EQ(SendError(x), 0u);
  // Set once here and checked after the body is read, so it covers receiving, the status query and
  // every read.
  SetLastError(kSentinel);
  ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
  EXPECT_EQ(StatusCode(x.request), 200u);
  std::string body;
  EXPECT_EQ(ReadBody(x.request, body), 0u);
  EXPECT_EQ(body, "<version/>");
  EXPECT_EQ(GetLastError(), kSentinel);
  // Starts at 5, so the zero below must have been written by the call.
  DWORD got = 5;
  char byte;
  EXPECT_EQ(WinHttpReadData(x.request, &byte, 1, &got), TRUE);
  EXPECT_EQ(got, 0u) << "the end of the body reads as zero bytes";
  auto requests = host_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].headers.find("User-Agent: winhttp test"), std::string::npos);
  // The request was opened with the default accept types, which send no such header.
  EXPECT_EQ(requests[0].headers.find("Accept:"), std::string::npos);
}

TEST_F(WinHttpNetworkTest, StatusCodeAsTextAndBufferSizes) {
  StartHost();
  host_->AllowAnyRequests();
  host_->AddFile("/a", "x");
  Exchange x;
  Open(x, kHost, u"/a");
  ASSERT_EQ(SendError(x), 0u);
  ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
  WCHAR text[8] = {};
  DWORD size = 2;
  SetLastError(kSentinel);
  EXPECT_EQ(
      WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr),
      FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // On failure the size becomes the bytes needed, terminator included: "200" takes four units, or
  // 8 bytes. On success it leaves the terminator out, giving 6.
  EXPECT_EQ(size, 8u);
  size = sizeof(text);
  ASSERT_EQ(
      WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE, nullptr, text, &size, nullptr),
      TRUE);
  EXPECT_EQ(std::u16string(text), u"200");
  EXPECT_EQ(size, 6u);
  DWORD number = 0;
  // Two bytes cannot hold the DWORD that the number flag asks for.
  size = 2;
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpQueryHeaders(x.request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                nullptr, &number, &size, nullptr),
            FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(kSentinel);
  size = sizeof(number);
  EXPECT_EQ(
      WinHttpQueryHeaders(x.request, 5 /* content length */, nullptr, &number, &size, nullptr),
      FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_HEADER_NOT_FOUND);
}

TEST_F(WinHttpNetworkTest, HttpErrorStatusesAreSuccessesAndRedirectsAreFollowed) {
  StartHost();
  host_->AddFile("/target", "arrived");
  host_->AddRule("/gone", "status", "404");
  host_->AddRule("/broken", "status", "500");
  host_->AddRule("/moved", "redirect", "/target");
  host_->Expect("GET", "/gone");
  host_->Expect("GET", "/broken");
  // The redirect makes two requests out of one send, so both paths are expected, and the status
  // the client sees is the target's 200.
  host_->Expect("GET", "/moved");
  host_->Expect("GET", "/target");
  struct Case {
    const char16_t* path;
    DWORD status;
    bool has_body;
  } cases[] = {{u"/gone", 404, true}, {u"/broken", 500, false}, {u"/moved", 200, true}};
  for (const auto& c : cases) {
    Exchange x;
    Open(x, kHost, c.path);
    ASSERT_EQ(SendError(x), 0u);
    ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
    EXPECT_EQ(StatusCode(x.request), c.status);
    std::string body;
    EXPECT_EQ(ReadBody(x.request, body), 0u);
    EXPECT_EQ(!body.empty(), c.has_body);
    if (c.status == 200) {
      EXPECT_EQ(body, "arrived");
    }
  }
}

TEST_F(WinHttpNetworkTest, PostSendsExtraHeadersAndTheBody) {
  StartHost();
  host_->Expect("POST", "/collect");
  Exchange x;
  Open(x, kHost, u"/collect", u"POST");
  // This header is given without a line break, while those passed to the send are separated by
  // CRLF; the checks below want all of them in the one request.
  ASSERT_EQ(WinHttpAddRequestHeaders(x.request, u"X-One: 1", static_cast<DWORD>(-1),
                                     WINHTTP_ADDREQ_FLAG_ADD),
            TRUE);
  std::string body = "<report>payload</report>";
  const char16_t* headers = u"Content-Type: text/xml\r\nX-Two: 2\r\n";
  // Both lengths equal the body's size, so the whole body goes out with the send and no separate
  // write is needed. The -1 lets the call measure the header text.
  ASSERT_EQ(WinHttpSendRequest(x.request, headers, static_cast<DWORD>(-1), body.data(),
                               static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0),
            TRUE);
  ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
  EXPECT_EQ(StatusCode(x.request), 200u);
  auto requests = host_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, body);
  for (const char* header : {"X-One: 1", "X-Two: 2", "Content-Type: text/xml"})
    EXPECT_NE(requests[0].headers.find(header), std::string::npos) << header;
}

TEST_F(WinHttpNetworkTest, TheBodyIsHandedOverAsItArrives) {
  StartHost();
  host_->Expect("GET", "/big");
  host_->AddFile("/big", std::string(200000, 'b'));
  // The host sends 70 000 bytes and then nothing more until it stops: a client that waited for
  // the whole body would never see any of it.
  host_->AddRule("/big", "stall-after", "70000");
  Exchange x;
  Open(x, kHost, u"/big");
  // The values are milliseconds for resolving, connecting, sending and receiving. The last one
  // makes the stalled read fail after about a second instead of half a minute.
  ASSERT_EQ(WinHttpSetTimeouts(x.request, 0, 60000, 30000, 1000), TRUE);
  ASSERT_EQ(SendError(x), 0u);
  ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
  std::string body;
  // The error and the 70 000 bytes that came before it are both checked, since a time-out must not
  // discard data already delivered.
  EXPECT_EQ(ReadBody(x.request, body), ERROR_WINHTTP_TIMEOUT);
  EXPECT_EQ(body, std::string(70000, 'b'));
}

// Reads without asking first, with buffers smaller and larger than what arrives at once: the
// bytes come in order and whole, and a cut or silent host ends the reads with its code.
TEST_F(WinHttpNetworkTest, ReadingWithoutAskingFirstDeliversTheBodyInOrder) {
  StartHost();
  std::string body(600000, '\0');
  // The step of 7 runs through all 26 letters before repeating, and i / 4093 shifts the pattern by
  // one at every 4093 bytes. Byte 4093 is thus 'a' where the plain pattern would give 'z', so a
  // lost, repeated or swapped block shows up even if its length is a multiple of 26.
  for (std::size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  host_->AddFile("/whole", body);
  host_->AddFile("/cut", body);
  host_->AddRule("/cut", "close-after", "100000");
  host_->AddFile("/stalls", body);
  host_->AddRule("/stalls", "stall-after", "70000");
  // One request for each of the four cases that read /whole.
  host_->Expect("GET", "/whole", 4);
  host_->Expect("GET", "/cut");
  host_->Expect("GET", "/stalls");
  // The buffers run from 1000 bytes to 4 MiB, which is more than the whole body of 600 000. For
  // the interrupted paths, length is the number of bytes the host sends before it closes or
  // stalls.
  struct Case {
    const char16_t* path;
    std::size_t buffer;
    bool ask_between;  // a WinHttpQueryDataAvailable after every read
    DWORD error;
    std::size_t length;
  } cases[] = {
      {u"/whole", 1000, false, 0, body.size()},
      {u"/whole", 70000, false, 0, body.size()},
      {u"/whole", 4 << 20, false, 0, body.size()},
      {u"/whole", 3000, true, 0, body.size()},
      {u"/cut", 50000, false, ERROR_WINHTTP_CONNECTION_ERROR, 100000},
      {u"/stalls", 30000, false, ERROR_WINHTTP_TIMEOUT, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "buffer " << c.buffer << (c.ask_between ? " asking" : ""));
    Exchange x;
    Open(x, kHost, c.path);
    ASSERT_EQ(WinHttpSetTimeouts(x.request, 0, 60000, 30000, 1000), TRUE);
    ASSERT_EQ(SendError(x), 0u);
    ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
    std::string received, buffer(c.buffer, '\0');
    // Stays 0 when the loop ends on a read of zero bytes, which is the regular end of a body.
    DWORD error = 0;
    for (;;) {
      DWORD got = 0;
      SetLastError(kSentinel);
      if (!WinHttpReadData(x.request, buffer.data(), static_cast<DWORD>(c.buffer), &got)) {
        error = GetLastError();
        break;
      }
      // Checked before the append, which takes its bytes from a buffer of exactly this size.
      ASSERT_LE(got, c.buffer);
      if (got == 0)
        break;
      received.append(buffer, 0, got);
      DWORD available = 0;
      // The count is not used; the call is there to show that asking between reads neither loses
      // nor repeats bytes.
      if (c.ask_between && !WinHttpQueryDataAvailable(x.request, &available)) {
        error = GetLastError();
        break;
      }
    }
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(received.size(), c.length);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print hundreds of thousands of
    // characters.
    EXPECT_TRUE(received == body.substr(0, c.length));
  }
}

TEST_F(WinHttpNetworkTest, FailuresOfTheConnectionHaveWinHttpCodes) {
  StartHost();
  host_->AddFile("/cut", std::string(100000, 'c'));
  host_->AddRule("/cut", "close-after", "1000");
  host_->AddRule("/silent", "stall");
  host_->Expect("GET", "/cut");
  host_->Expect("GET", "/silent");
  {
    // The body ends before its announced length.
    Exchange x;
    Open(x, kHost, u"/cut");
    ASSERT_EQ(SendError(x), 0u);
    ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
    std::string body;
    // A body cut short must end in an error, otherwise a client would take the 1000 bytes for the
    // complete file.
    EXPECT_EQ(ReadBody(x.request, body), ERROR_WINHTTP_CONNECTION_ERROR);
    EXPECT_EQ(body.size(), 1000u);
  }
  {
    // The host takes the request and never answers.
    Exchange x;
    Open(x, kHost, u"/silent");
    // Only the receive time-out is short, as the send is expected to succeed and the wait for the
    // answer to fail.
    ASSERT_EQ(WinHttpSetTimeouts(x.request, 0, 60000, 30000, 500), TRUE);
    ASSERT_EQ(SendError(x), 0u);
    SetLastError(kSentinel);
    EXPECT_EQ(WinHttpReceiveResponse(x.request, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_TIMEOUT);
  }
}

TEST_F(WinHttpNetworkTest, SendFailsForHostsThatCannotBeReached) {
  // Nothing listens on port 1 of loopback, so the connection is refused.
  ASSERT_TRUE(winhttp::MapHost("closed.glintplayer.example", "127.0.0.1:1"));
  struct Case {
    const char16_t* host;
    DWORD error;
  } cases[] = {
      {u"closed.glintplayer.example", ERROR_WINHTTP_CANNOT_CONNECT},
      {u"nowhere.invalid", ERROR_WINHTTP_NAME_NOT_RESOLVED},
  };
  for (const auto& c : cases) {
    Exchange x;
    Open(x, c.host, u"/pub/a.xml");
    // Opening the handles succeeds even for these hosts, because WinHttpConnect does not contact
    // the server; resolving and connecting happen in the send.
    EXPECT_EQ(SendError(x), c.error);
    // After a failed send the request counts as unsent, so receiving reports the wrong state
    // rather than the network error again.
    SetLastError(kSentinel);
    EXPECT_EQ(WinHttpReceiveResponse(x.request, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  }
}

TEST_F(WinHttpNetworkTest, TheDefaultProxyIsTheMachinesSetting) {
  // A proxy that refuses connections: a request through it cannot connect, while a session
  // without a proxy resolves the name itself (and fails there).
  ASSERT_TRUE(winhttp::SetMachineProxy("127.0.0.1:1", ""));
  struct Case {
    DWORD access;
    DWORD error;
  } cases[] = {
      {WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, ERROR_WINHTTP_CANNOT_CONNECT},
      {WINHTTP_ACCESS_TYPE_NO_PROXY, ERROR_WINHTTP_NAME_NOT_RESOLVED},
  };
  for (const auto& c : cases) {
    Exchange x;
    // Opened by hand because Open always uses the default proxy. With a proxy the name is left for
    // the proxy to resolve, so the refused connection is what fails; without one the lookup fails
    // first.
    x.session = WinHttpOpen(u"proxy test", c.access, nullptr, nullptr, 0);
    x.connect = WinHttpConnect(x.session, u"nowhere.invalid", INTERNET_DEFAULT_HTTPS_PORT, 0);
    x.request = WinHttpOpenRequest(x.connect, nullptr, u"/", nullptr, nullptr, nullptr,
                                   WINHTTP_FLAG_SECURE);
    EXPECT_EQ(SendError(x), c.error) << c.access;
  }
  // Mapped test hosts are on loopback and never go through the proxy.
  StartHost();
  // The refusing proxy is still configured, so a successful send shows that this request went
  // around it.
  host_->AddFile("/a", "direct");
  host_->Expect("GET", "/a");
  Exchange x;
  Open(x, kHost, u"/a");
  EXPECT_EQ(SendError(x), 0u);
}

TEST_F(WinHttpNetworkTest, ACertificateTheMachineDoesNotTrustIsASecureFailure) {
  StartHost(/*trusted=*/false);
  host_->AllowAnyRequests();  // the handshake fails before any request
  Exchange x;
  Open(x, kHost, u"/pub/a.xml");
  EXPECT_EQ(SendError(x), ERROR_WINHTTP_SECURE_FAILURE);
  // No request may reach the host, because the client has to give up during the handshake.
  EXPECT_TRUE(host_->Requests().empty());
}

TEST_F(WinHttpNetworkTest, ACertificateForAnotherNameIsASecureFailure) {
  StartHost();
  host_->AllowAnyRequests();
  // Needs the port of the running host, so it comes after StartHost. The second name leads to the
  // same server, whose issuer is trusted, which leaves the name as the only mismatch.
  ASSERT_TRUE(
      winhttp::MapHost("other.glintplayer.example", "127.0.0.1:" + std::to_string(host_->port())));
  Exchange x;
  Open(x, u"other.glintplayer.example", u"/a");
  EXPECT_EQ(SendError(x), ERROR_WINHTTP_SECURE_FAILURE);
}

// The machine's bundle is read once for many requests, and again as soon as it changes: a CA
// taken out of it is no longer trusted by the next request of the same process.
TEST_F(WinHttpNetworkTest, AChangedTrustStoreTakesEffectAtTheNextRequest) {
  StartHost();
  host_->AllowAnyRequests();
  // Two successful requests first, so that the bundle has already been read when it changes.
  for (int i = 0; i < 2; ++i) {
    Exchange x;
    Open(x, kHost, u"/a");
    EXPECT_EQ(SendError(x), 0u);
  }
  auto bundle = winhttp::TrustStoreFile();
  ASSERT_TRUE(bundle.has_value());
  std::string text;
  ASSERT_TRUE(machine::ReadHostFile(*bundle, text));
  // Finds the start of the last certificate; erasing from there to the end leaves the earlier ones
  // intact.
  std::size_t last = text.rfind("-----BEGIN CERTIFICATE-----");
  ASSERT_NE(last, std::string::npos);
  text.erase(last);  // the host's CA, added last
  // The stream is a temporary that closes at the end of this statement, so the shortened bundle is
  // on disk before the next request.
  ASSERT_TRUE(
      std::ofstream(*bundle, std::ios::binary | std::ios::trunc).write(text.data(), text.size()));
  Exchange x;
  Open(x, kHost, u"/a");
  EXPECT_EQ(SendError(x), ERROR_WINHTTP_SECURE_FAILURE);
}

TEST_F(WinHttpNetworkTest, TheTrustStoreCanBeResetToTheHostsBundle) {
  StartHost();
  host_->AllowAnyRequests();
  // Has to follow StartHost, since the reset drops the CA that starting the host added to the
  // machine's bundle.
  ASSERT_TRUE(winhttp::ResetTrustStore());
  Exchange x;
  Open(x, kHost, u"/a");
  EXPECT_EQ(SendError(x), ERROR_WINHTTP_SECURE_FAILURE);
}

TEST_F(WinHttpNetworkTest, SendAndReadsCanBeFailedByTheFaultPlan) {
  StartHost();
  host_->AddFile("/a", "abc");
  // Expected once although there are two sends, because the first fails by the fault plan and
  // never reaches the host.
  host_->Expect("GET", "/a");
  machine::FaultEntry send;
  send.name = "WinHttpSendRequest";
  send.error = ERROR_WINHTTP_CANNOT_CONNECT;
  ASSERT_TRUE(machine::AddFault(send));
  machine::FaultEntry read;
  read.name = "WinHttpReadData";
  read.error = ERROR_WINHTTP_CONNECTION_ERROR;
  ASSERT_TRUE(machine::AddFault(read));
  {
    // This exchange uses up the send fault, so the second one gets through to its response.
    Exchange x;
    Open(x, kHost, u"/a");
    EXPECT_EQ(SendError(x), ERROR_WINHTTP_CANNOT_CONNECT);
  }
  Exchange x;
  Open(x, kHost, u"/a");
  ASSERT_EQ(SendError(x), 0u);
  ASSERT_EQ(WinHttpReceiveResponse(x.request, nullptr), TRUE);
  std::string body;
  // ReadBody asks for the available bytes first, which has no fault planned, and so the error
  // comes from its WinHttpReadData call.
  EXPECT_EQ(ReadBody(x.request, body), ERROR_WINHTTP_CONNECTION_ERROR);
}

}  // namespace
}  // namespace glint::testing
