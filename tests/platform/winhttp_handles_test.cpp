// WinHTTP calls that do no network I/O: handle kinds and states, arguments, time-outs.
#include <gtest/gtest.h>

#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks how the WinHTTP calls validate handles, arguments and request state before any exchange
// takes place. The fixture opens a session, a connection and a request, each from the one before,
// and no test sends the request. Tests pass these live handles where another kind is wanted, or
// null and made-up ones, and compare the last error with an exact code. A test that closes one of
// the handles must null its member, because TearDown closes whatever is left and expects that to
// succeed.
class WinHttpHandlesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    session_ = WinHttpOpen(u"agent/1.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    ASSERT_NE(session_, nullptr);
    connect_ = WinHttpConnect(session_, u"test-download.glintplayer.example",
                              INTERNET_DEFAULT_HTTPS_PORT, 0);
    ASSERT_NE(connect_, nullptr);
    request_ = WinHttpOpenRequest(connect_, u"GET", u"/x", nullptr, WINHTTP_NO_REFERER,
                                  WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
    ASSERT_NE(request_, nullptr);
  }
  void TearDown() override {
    // Closes children before parents. Null members are skipped, which also covers a SetUp that
    // stopped halfway.
    for (HINTERNET h : {request_, connect_, session_}) {
      if (h != nullptr) {
        EXPECT_EQ(WinHttpCloseHandle(h), TRUE);
      }
    }
    MachineTest::TearDown();
  }

  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
};

// Made up rather than returned by an open call, for checking that a non-null value alone does not
// pass as a handle.
HINTERNET const kBogus = reinterpret_cast<HINTERNET>(0x4242);

TEST_F(WinHttpHandlesTest, ConnectChecksTheSessionHandleAndTheHost) {
  // Null and unknown handles give one error and a live handle of the wrong kind another; the host
  // is what fails only once the session is right.
  struct Case {
    HINTERNET session;
    const char16_t* host;
    DWORD error;
  } cases[] = {
      {nullptr, u"h", ERROR_INVALID_HANDLE},
      {kBogus, u"h", ERROR_INVALID_HANDLE},
      {connect_, u"h", ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
      {request_, u"h", ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
      {session_, nullptr, ERROR_INVALID_PARAMETER},
      {session_, u"", ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    // Reset for each case, so that a code left by the previous case cannot satisfy this one.
    SetLastError(kSentinel);
    EXPECT_EQ(WinHttpConnect(c.session, c.host, 443, 0), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(WinHttpHandlesTest, OpenRequestWantsAConnectionHandle) {
  // The pairs must all have the same type to form one list, hence the cast on the null handle.
  for (auto [handle, error] : {std::pair{static_cast<HINTERNET>(nullptr), ERROR_INVALID_HANDLE},
                               std::pair{session_, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE},
                               std::pair{request_, ERROR_WINHTTP_INCORRECT_HANDLE_TYPE}}) {
    SetLastError(kSentinel);
    EXPECT_EQ(WinHttpOpenRequest(handle, nullptr, u"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(GetLastError(), error);
  }
}

TEST_F(WinHttpHandlesTest, ResponseCallsBeforeASendAreInTheWrongState) {
  // The buffers and sizes are valid, which leaves the unsent request as the reason for each
  // failure.
  DWORD value = 0, size = sizeof(value), got = 0;
  char buffer[8];
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpReceiveResponse(request_, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                nullptr, &value, &size, nullptr),
            FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpQueryDataAvailable(request_, &value), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpReadData(request_, buffer, sizeof(buffer), &got), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
}

TEST_F(WinHttpHandlesTest, CallsOnANullHandleFailWithInvalidHandle) {
  DWORD value = 0, size = sizeof(value);
  char buffer[4];
  // Each entry wraps one call, so that a single loop can check them all for the same result. Some
  // capture the locals above by reference, which works because they outlive the loop. The last
  // entry repeats the close with a non-null handle that does not exist.
  struct Call {
    const char* name;
    std::function<BOOL()> run;
  } calls[] = {
      {"send", [] { return WinHttpSendRequest(nullptr, nullptr, 0, nullptr, 0, 0, 0); }},
      {"receive", [] { return WinHttpReceiveResponse(nullptr, nullptr); }},
      {"query", [&] { return WinHttpQueryHeaders(nullptr, 19, nullptr, &value, &size, nullptr); }},
      {"available", [&] { return WinHttpQueryDataAvailable(nullptr, &value); }},
      {"read", [&] { return WinHttpReadData(nullptr, buffer, 4, &value); }},
      {"timeouts", [] { return WinHttpSetTimeouts(nullptr, 0, 1, 1, 1); }},
      {"close", [] { return WinHttpCloseHandle(nullptr); }},
      {"close bogus", [] { return WinHttpCloseHandle(kBogus); }},
  };
  for (const auto& call : calls) {
    SetLastError(kSentinel);
    EXPECT_EQ(call.run(), FALSE) << call.name;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << call.name;
  }
}

TEST_F(WinHttpHandlesTest, SetTimeoutsRejectsValuesBelowMinusOne) {
  SetLastError(kSentinel);
  // -2 is the first value refused; -1 and 0 are both accepted below.
  EXPECT_EQ(WinHttpSetTimeouts(session_, 0, -2, 1, 1), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpSetTimeouts(session_, -1, -1, 0, 100), TRUE);
  // Time-outs can be set on a request as well as on a session. The sentinel from before the
  // previous call is still in place, so the check below covers both successes.
  EXPECT_EQ(WinHttpSetTimeouts(request_, 0, 60000, 30000, 30000), TRUE);
  EXPECT_EQ(GetLastError(), kSentinel);
}

TEST_F(WinHttpHandlesTest, AddRequestHeadersNeedsTextAndAnUnsentRequest) {
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpAddRequestHeaders(request_, nullptr, 0, WINHTTP_ADDREQ_FLAG_ADD), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  // A length of -1 tells the call to measure the null-terminated text itself. The text is valid
  // here, so the session handle is what gets refused.
  EXPECT_EQ(WinHttpAddRequestHeaders(session_, u"A: b", static_cast<DWORD>(-1), 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  // A trailing line break after the header is accepted.
  EXPECT_EQ(WinHttpAddRequestHeaders(request_, u"A: b\r\n", static_cast<DWORD>(-1), 0), TRUE);
}

TEST_F(WinHttpHandlesTest, ClosedHandlesAreGone) {
  ASSERT_EQ(WinHttpCloseHandle(request_), TRUE);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpCloseHandle(request_), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // Nulled so that TearDown does not close it again, which would return FALSE and fail the test.
  request_ = nullptr;
  // A connection outlives its session's handle, as on Windows the objects are reference counted.
  ASSERT_EQ(WinHttpCloseHandle(session_), TRUE);
  session_ = nullptr;
  // Opened from the connection after its session was closed, with a null verb, which WinHTTP takes
  // as GET. Storing the handle in the member leaves TearDown to close it.
  request_ = WinHttpOpenRequest(connect_, nullptr, u"/", nullptr, nullptr, nullptr, 0);
  EXPECT_NE(request_, nullptr);
}

TEST_F(WinHttpHandlesTest, EveryCallCanBeFailedByTheFaultPlan) {
  // The fixture has already made its own handles, so these faults can only hit the calls below.
  // Each entry is matched by function name and its error comes back unchanged.
  for (const char* name : {"WinHttpOpen", "WinHttpConnect", "WinHttpOpenRequest"}) {
    machine::FaultEntry fault;
    fault.name = name;
    fault.error = 12001;
    ASSERT_TRUE(machine::AddFault(fault));
  }
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpOpen(u"a", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), 12001u);
  SetLastError(kSentinel);
  // The session handle is live, so the planned fault explains the failure.
  EXPECT_EQ(WinHttpConnect(session_, u"h", 443, 0), nullptr);
  EXPECT_EQ(GetLastError(), 12001u);
  SetLastError(kSentinel);
  EXPECT_EQ(WinHttpOpenRequest(connect_, nullptr, u"/", nullptr, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), 12001u);
}

}  // namespace
}  // namespace glint::testing
