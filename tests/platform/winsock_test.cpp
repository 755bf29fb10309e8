// Winsock calls against the documented behaviour: start-up and version negotiation, socket
// creation, bind / getsockname / listen / accept on loopback, recv, select with Windows'
// descriptor sets, ioctlsocket, setsockopt, closesocket, address helpers and the fault plan. Each
// call is checked for its result and the last error it leaves (a sentinel shows what a success
// leaves alone).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "platform/machine/fault_plan.h"
#include "platform/ws2_32/winsock2.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// The cast matches the int that WSAGetLastError returns. In the case tables below, this value in
// an error column means that the call must succeed and leave the last error untouched.
constexpr int kNoError = static_cast<int>(kSentinel);

// Runs a call with the sentinel as last error; checks its result and the error it left.
#define EXPECT_WSA(call, result, error)                    \
  do {                                                     \
    WSASetLastError(kNoError);                             \
    EXPECT_EQ((call), (result));                           \
    EXPECT_EQ(WSAGetLastError(), static_cast<int>(error)); \
  } while (0)

// Gives each test one successful WSAStartup and a list of the sockets it opened. Port numbers
// cross the helper methods in host order; Loopback alone converts them to network order.
class WinsockTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    WSADATA data{};
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  // The order matters: closesocket needs a live start count, so the sockets go before the
  // clean-ups, and both go before the base fixture ends the machine. Results of closesocket are
  // ignored because a test may already have closed some of these handles.
  void TearDown() override {
    for (SOCKET s : open_)
      closesocket(s);
    // Takes back however many starts the test left. If the test has already used them up, the
    // first call fails and the loop ends at once.
    while (WSACleanup() == 0) {
    }
    MachineTest::TearDown();
  }

  // Uses EXPECT because the fatal ASSERT macros only work in functions that return void. A failed
  // call therefore still hands INVALID_SOCKET to the caller.
  SOCKET Open() {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(s, INVALID_SOCKET);
    open_.push_back(s);
    return s;
  }
  static sockaddr_in Loopback(u_short port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.S_un.S_addr = static_cast<std::uint32_t>(inet_addr("127.0.0.1"));
    return address;
  }
  static const sockaddr* As(const sockaddr_in& address) {
    return reinterpret_cast<const sockaddr*>(&address);
  }
  // A listener on a system-chosen loopback port; its port in host order.
  SOCKET Listener(u_short& port) {
    // Binding to port 0 lets the system pick a free port. getsockname then overwrites the address
    // with the real one, which is the only way the caller can learn where to connect.
    SOCKET s = Open();
    sockaddr_in address = Loopback(0);
    EXPECT_EQ(bind(s, As(address), sizeof address), 0);
    int length = sizeof address;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port = ntohs(address.sin_port);
    EXPECT_EQ(listen(s, 32), 0);
    return s;
  }
  SOCKET Connect(u_short port) {
    SOCKET s = Open();
    sockaddr_in address = Loopback(port);
    EXPECT_EQ(connect(s, As(address), sizeof address), 0);
    return s;
  }
  // On a blocking listener this waits for a connection. On one switched to non-blocking, the
  // caller must first see the listener readable through select, or the accept may fail with
  // WSAEWOULDBLOCK.
  SOCKET Accept(SOCKET listener) {
    SOCKET s = accept(listener, nullptr, nullptr);
    EXPECT_NE(s, INVALID_SOCKET);
    open_.push_back(s);
    return s;
  }

  // Handles to close in TearDown. A test that gets a socket straight from accept must add it here
  // itself.
  std::vector<SOCKET> open_;
};

TEST_F(WinsockTest, StartupNegotiatesTheVersionAndCountsStarts) {
  WSADATA data;
  // Filled with a pattern so that the version checks can only pass on values the call has written.
  std::memset(&data, 0xAB, sizeof data);
  // A version above 2.2 is not refused but lowered: a request for 3.0 is granted 2.2. Only 0.9,
  // below the lowest version, fails. The high version is 2.2 on each success, whatever was asked.
  struct Case {
    WORD requested;
    int result;
    WORD granted;
  } cases[] = {{MAKEWORD(0, 9), WSAVERNOTSUPPORTED, 0},
               {MAKEWORD(1, 1), 0, MAKEWORD(1, 1)},
               {MAKEWORD(2, 0), 0, MAKEWORD(2, 0)},
               {MAKEWORD(2, 2), 0, MAKEWORD(2, 2)},
               {MAKEWORD(3, 0), 0, MAKEWORD(2, 2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // WSAStartup returns its error and leaves the last error alone.
    EXPECT_WSA(WSAStartup(c.requested, &data), c.result, kSentinel);
    if (c.result == 0) {
      EXPECT_EQ(data.wVersion, c.granted);
      EXPECT_EQ(data.wHighVersion, MAKEWORD(2, 2));
    }
  }
  // A failed start must not count. Were this one or the refused 0.9 counted, the sixth WSACleanup
  // below would succeed.
  EXPECT_WSA(WSAStartup(MAKEWORD(2, 2), nullptr), WSAEFAULT, kSentinel);

  // Four starts here and one in SetUp: five clean-ups, then nothing is left to take back.
  for (int i = 0; i < 5; ++i)
    EXPECT_WSA(WSACleanup(), 0, kSentinel);
  EXPECT_WSA(WSACleanup(), SOCKET_ERROR, WSANOTINITIALISED);
  EXPECT_WSA(socket(AF_INET, SOCK_STREAM, 0), INVALID_SOCKET, WSANOTINITIALISED);
  // The missing start is reported ahead of a bad argument: no socket was opened in this test, yet
  // the error is not WSAENOTSOCK. Likewise the select on an empty set below does not give
  // WSAEINVAL.
  EXPECT_WSA(closesocket(0x104), SOCKET_ERROR, WSANOTINITIALISED);
  fd_set set;
  FD_ZERO(&set);
  EXPECT_WSA(select(0, &set, nullptr, nullptr, nullptr), SOCKET_ERROR, WSANOTINITIALISED);
}

TEST_F(WinsockTest, SocketTakesIpv4StreamsOnly) {
  // Each failing row changes one argument of the accepted AF_INET, SOCK_STREAM, 0, so its error
  // can be traced to that argument.
  struct Case {
    int family, type, protocol;
    int error;
  } cases[] = {{23, SOCK_STREAM, 0, WSAEAFNOSUPPORT},
               {AF_INET, 2, 0, WSAESOCKTNOSUPPORT},
               {AF_INET, SOCK_STREAM, 17, WSAEPROTONOSUPPORT},
               {AF_INET, SOCK_STREAM, IPPROTO_TCP, kNoError},
               {AF_INET, SOCK_STREAM, 0, kNoError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // Written out instead of using EXPECT_WSA, since the handle value of a success is not known
    // beforehand and is needed for the checks below.
    WSASetLastError(kNoError);
    SOCKET s = socket(c.family, c.type, c.protocol);
    EXPECT_EQ(WSAGetLastError(), c.error);
    if (c.error == kNoError) {
      ASSERT_NE(s, INVALID_SOCKET);
      EXPECT_EQ(s % 4, 0u);  // a kernel handle value, not a host descriptor
      EXPECT_WSA(closesocket(s), 0, kSentinel);
      EXPECT_WSA(closesocket(s), SOCKET_ERROR, WSAENOTSOCK);
    } else {
      EXPECT_EQ(s, INVALID_SOCKET);
    }
  }
}

TEST_F(WinsockTest, BindGetsocknameAndListenWalkFromInvalidToValid) {
  SOCKET s = Open();
  sockaddr_in address = Loopback(0);
  sockaddr_in name;
  int length = sizeof name;
  // An unbound socket has no name to report and cannot listen; both calls give WSAEINVAL. The same
  // two calls succeed after the bind further down.
  EXPECT_WSA(getsockname(s, reinterpret_cast<sockaddr*>(&name), &length), SOCKET_ERROR, WSAEINVAL);
  EXPECT_WSA(listen(s, 32), SOCKET_ERROR, WSAEINVAL);
  EXPECT_WSA(bind(s, nullptr, sizeof address), SOCKET_ERROR, WSAEFAULT);
  EXPECT_WSA(bind(s, As(address), sizeof address - 1), SOCKET_ERROR, WSAEFAULT);
  sockaddr_in other_family = address;
  other_family.sin_family = 23;
  EXPECT_WSA(bind(s, As(other_family), sizeof address), SOCKET_ERROR, WSAEAFNOSUPPORT);
  sockaddr_in foreign = address;
  foreign.sin_addr.S_un.S_addr = static_cast<std::uint32_t>(inet_addr("192.0.2.1"));
  EXPECT_WSA(bind(s, As(foreign), sizeof address), SOCKET_ERROR, WSAEADDRNOTAVAIL);
  EXPECT_WSA(bind(INVALID_SOCKET, As(address), sizeof address), SOCKET_ERROR, WSAENOTSOCK);

  // Succeeds only if the failed attempts above left the socket unbound. The repeat that follows
  // gives WSAEINVAL, because a socket can be bound once, even to the same address.
  EXPECT_WSA(bind(s, As(address), sizeof address), 0, kSentinel);
  EXPECT_WSA(bind(s, As(address), sizeof address), SOCKET_ERROR, WSAEINVAL);
  length = sizeof name - 1;
  EXPECT_WSA(getsockname(s, reinterpret_cast<sockaddr*>(&name), &length), SOCKET_ERROR, WSAEFAULT);
  std::memset(&name, 0xAB, sizeof name);
  // The length is read as the buffer's size and written back as the size used: 24 goes in and 16
  // comes out. One byte too few, as above, fails with WSAEFAULT.
  length = sizeof name + 8;
  EXPECT_WSA(getsockname(s, reinterpret_cast<sockaddr*>(&name), &length), 0, kSentinel);
  EXPECT_EQ(length, static_cast<int>(sizeof name));
  EXPECT_EQ(name.sin_family, AF_INET);
  EXPECT_NE(name.sin_port, 0);  // the system chose a port
  EXPECT_STREQ(inet_ntoa(name.sin_addr), "127.0.0.1");
  EXPECT_WSA(listen(s, 32), 0, kSentinel);

  // Without SO_REUSEADDR a port in use cannot be bound again.
  SOCKET second = Open();
  EXPECT_WSA(bind(second, reinterpret_cast<sockaddr*>(&name), sizeof name), SOCKET_ERROR,
             WSAEADDRINUSE);
}

TEST_F(WinsockTest, AcceptAndRecvReportEachEndOfAConnection) {
  u_short port = 0;
  SOCKET listener = Listener(port);
  SOCKET unbound = Open();
  EXPECT_WSA(accept(unbound, nullptr, nullptr), INVALID_SOCKET, WSAEINVAL);
  // Made non-blocking so that accept on an empty queue returns WSAEWOULDBLOCK instead of waiting
  // for a client.
  u_long on = 1;
  EXPECT_WSA(ioctlsocket(listener, FIONBIO, &on), 0, kSentinel);
  EXPECT_WSA(accept(listener, nullptr, nullptr), INVALID_SOCKET, WSAEWOULDBLOCK);

  SOCKET client = Connect(port);
  sockaddr_in peer;
  // One byte short, so accept must fail without using up the waiting connection: the select and
  // accept that follow still have to find it.
  int length = sizeof peer - 1;
  EXPECT_WSA(accept(listener, reinterpret_cast<sockaddr*>(&peer), &length), INVALID_SOCKET,
             WSAEFAULT);
  fd_set ready;
  FD_ZERO(&ready);
  FD_SET(listener, &ready);
  // With no time-out, select waits until the connection has arrived. Going straight to the
  // non-blocking accept could be too early.
  ASSERT_EQ(select(0, &ready, nullptr, nullptr, nullptr), 1);
  length = sizeof peer;
  WSASetLastError(kNoError);
  SOCKET server = accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
  ASSERT_NE(server, INVALID_SOCKET);
  open_.push_back(server);
  EXPECT_EQ(WSAGetLastError(), kNoError);
  EXPECT_STREQ(inet_ntoa(peer.sin_addr), "127.0.0.1");
  // The accepted socket's local end is the listener's address and port.
  sockaddr_in local;
  length = sizeof local;
  EXPECT_WSA(getsockname(server, reinterpret_cast<sockaddr*>(&local), &length), 0, kSentinel);
  EXPECT_EQ(ntohs(local.sin_port), port);

  char buffer[16];
  EXPECT_WSA(recv(server, buffer, sizeof buffer, 2), SOCKET_ERROR, WSAEOPNOTSUPP);
  EXPECT_WSA(recv(server, nullptr, 4, 0), SOCKET_ERROR, WSAEFAULT);
  EXPECT_WSA(send(client, "hello", 5, 0), 5, kSentinel);
  EXPECT_WSA(recv(server, buffer, sizeof buffer, 0), 5, kSentinel);
  EXPECT_EQ(std::string(buffer, 5), "hello");
  // Ends the client's sending side. Once the five bytes are read, recv returns 0 and leaves the
  // last error alone, which tells an orderly end from a failure.
  EXPECT_WSA(shutdown(client, SD_SEND), 0, kSentinel);
  EXPECT_WSA(recv(server, buffer, sizeof buffer, 0), 0, kSentinel);  // orderly close

  // Closing with unread bytes resets the connection; the peer's recv reports it.
  SOCKET second_client = Connect(port);
  // The set needs no refill: the previous select left the ready listener in it.
  ASSERT_EQ(select(0, &ready, nullptr, nullptr, nullptr), 1);
  SOCKET second_server = Accept(listener);
  EXPECT_EQ(send(second_client, "unread", 6, 0), 6);
  FD_ZERO(&ready);
  FD_SET(second_server, &ready);
  // Waits until the six bytes have reached the server socket, and leaves them unread. Closing
  // before they arrive would not reliably be a close with unread data.
  ASSERT_EQ(select(0, &ready, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(closesocket(second_server), 0);
  FD_ZERO(&ready);
  FD_SET(second_client, &ready);
  // Waits for the reset to reach the client; a socket with a pending error counts as readable.
  ASSERT_EQ(select(0, &ready, nullptr, nullptr, nullptr), 1);
  EXPECT_WSA(recv(second_client, buffer, sizeof buffer, 0), SOCKET_ERROR, WSAECONNRESET);
}

TEST_F(WinsockTest, DescriptorSetIsACountAndAnArrayOfSixtyFour) {
  fd_set set;
  std::memset(&set, 0xCD, sizeof set);
  FD_ZERO(&set);
  EXPECT_EQ(set.fd_count, 0u);
  // Offers 70 handles, 4 to 280 in steps of 4. The first 64 fit, so the last one stored is 256 and
  // 260 is the first one dropped.
  for (SOCKET s = 1; s <= 70; ++s)
    FD_SET(s * 4, &set);
  EXPECT_EQ(set.fd_count, 64u);  // a full set ignores further handles
  EXPECT_EQ(set.fd_array[63], 64u * 4);
  EXPECT_FALSE(FD_ISSET(65 * 4, &set));
  // Removing 256, the last entry, leaves 63. Adding 8 again changes nothing, and removing it
  // leaves 62: 12 moves to index 1 and 252 ends at index 61.
  FD_CLR(64 * 4, &set);
  FD_SET(8, &set);  // already present: not added again
  EXPECT_EQ(set.fd_count, 63u);
  FD_CLR(8, &set);  // later entries move down, in order
  EXPECT_EQ(set.fd_count, 62u);
  EXPECT_EQ(set.fd_array[0], 4u);
  EXPECT_EQ(set.fd_array[1], 12u);
  EXPECT_EQ(set.fd_array[61], 63u * 4);
  EXPECT_TRUE(FD_ISSET(12, &set));
  EXPECT_FALSE(FD_ISSET(8, &set));
}

TEST_F(WinsockTest, SelectKeepsOnlyTheReadyHandlesInOrder) {
  u_short port = 0;
  SOCKET listener = Listener(port);
  fd_set empty;
  FD_ZERO(&empty);
  fd_set* none = nullptr;  // typed: the host's own select has the same name
  EXPECT_WSA(select(0, none, none, none, nullptr), SOCKET_ERROR, WSAEINVAL);
  // Sets without handles count the same as null sets: with nothing to wait on, the call is
  // invalid.
  EXPECT_WSA(select(0, &empty, &empty, nullptr, nullptr), SOCKET_ERROR, WSAEINVAL);
  fd_set bad;
  FD_ZERO(&bad);
  // One unknown handle fails the whole call, even beside a valid one.
  FD_SET(listener, &bad);
  FD_SET(0x7FF0, &bad);
  EXPECT_WSA(select(0, &bad, nullptr, nullptr, nullptr), SOCKET_ERROR, WSAENOTSOCK);
  TIMEVAL negative = {-1, 0};
  FD_CLR(0x7FF0, &bad);
  EXPECT_WSA(select(0, &bad, nullptr, nullptr, &negative), SOCKET_ERROR, WSAEINVAL);

  // Nothing ready: a zero time-out returns 0 and empties the set.
  TIMEVAL zero = {0, 0};
  fd_set set;
  FD_ZERO(&set);
  FD_SET(listener, &set);
  EXPECT_WSA(select(0, &set, nullptr, nullptr, &zero), 0, kSentinel);
  EXPECT_EQ(set.fd_count, 0u);

  // Connections are made and accepted one at a time, so each accepted socket is known to be the
  // other end of the client just connected.
  SOCKET a_client = Connect(port);
  // Has to be added again, as the time-out above emptied the set. After the successful calls below
  // the listener is still present and adding it has no effect.
  FD_SET(listener, &set);
  ASSERT_EQ(select(0, &set, nullptr, nullptr, nullptr), 1);
  SOCKET a = Accept(listener);
  SOCKET b_client = Connect(port);
  FD_SET(listener, &set);
  ASSERT_EQ(select(0, &set, nullptr, nullptr, nullptr), 1);
  SOCKET b = Accept(listener);
  SOCKET c_client = Connect(port);
  FD_SET(listener, &set);
  ASSERT_EQ(select(0, &set, nullptr, nullptr, nullptr), 1);
  SOCKET c = Accept(listener);

  // a sends, b stays quiet, c's peer closes: a and c are readable, in the set's order.
  EXPECT_EQ(send(a_client, "x", 1, 0), 1);
  EXPECT_EQ(closesocket(c_client), 0);
  (void)b_client;
  fd_set read_set, write_set;
  FD_ZERO(&read_set);
  for (SOCKET s : {listener, a, b, c})
    FD_SET(s, &read_set);
  FD_ZERO(&write_set);
  FD_SET(b, &write_set);
  fd_set expected = read_set;
  // The byte and the close may arrive at different moments, so this polls with a zero time-out.
  // select overwrites its sets, hence both are rebuilt on each try. The expected 3 is the total
  // over both sets: a and c readable, b writable. The listener has no waiting connection and drops
  // out.
  ASSERT_TRUE(WaitUntil([&] {
    read_set = expected;
    FD_ZERO(&write_set);
    FD_SET(b, &write_set);
    return select(0, &read_set, &write_set, nullptr, &zero) == 3;
  }));
  ASSERT_EQ(read_set.fd_count, 2u);
  EXPECT_EQ(read_set.fd_array[0], a);
  EXPECT_EQ(read_set.fd_array[1], c);
  ASSERT_EQ(write_set.fd_count, 1u);  // a connected socket can be written
  EXPECT_EQ(write_set.fd_array[0], b);
}

TEST_F(WinsockTest, IoctlsocketAndSetsockoptTakeWhatTheReceiverUses) {
  SOCKET s = Open();
  u_long off = 0;
  EXPECT_WSA(ioctlsocket(s, 0x4004667F, &off), SOCKET_ERROR, WSAEINVAL);
  EXPECT_WSA(ioctlsocket(s, FIONBIO, nullptr), SOCKET_ERROR, WSAEFAULT);
  EXPECT_WSA(ioctlsocket(s, FIONBIO, &off), 0, kSentinel);
  EXPECT_WSA(ioctlsocket(0x7FF0, FIONBIO, &off), SOCKET_ERROR, WSAENOTSOCK);
  // BOOL takes four bytes, so a length of 3 is too short and gives WSAEFAULT, just like a null
  // value.
  BOOL no = FALSE;
  const char* value = reinterpret_cast<const char*>(&no);
  EXPECT_WSA(setsockopt(s, SOL_SOCKET, 0x1006, value, 4), SOCKET_ERROR, WSAENOPROTOOPT);
  EXPECT_WSA(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, nullptr, 4), SOCKET_ERROR, WSAEFAULT);
  EXPECT_WSA(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, value, 3), SOCKET_ERROR, WSAEFAULT);
  EXPECT_WSA(setsockopt(s, SOL_SOCKET, SO_REUSEADDR, value, 4), 0, kSentinel);
}

TEST_F(WinsockTest, AddressHelpersConvertByteOrderAndText) {
  EXPECT_EQ(htons(0x1234), 0x3412);
  EXPECT_EQ(ntohs(htons(49152)), 49152);
  EXPECT_EQ(ntohl(htonl(0x7F000001)), 0x7F000001u);
  // INADDR_NONE marks text that must be refused: a part above 255, fewer than four parts, or a
  // trailing character. The accepted rows are also turned back into text and must match.
  struct Case {
    const char* text;
    u_long address;  // network byte order, as it lies in memory
  } cases[] = {{"127.0.0.1", htonl(0x7F000001)},
               {"10.1.2.3", htonl(0x0A010203)},
               {"256.0.0.1", INADDR_NONE},
               {"1.2.3", INADDR_NONE},
               {"1.2.3.4x", INADDR_NONE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(inet_addr(c.text), c.address);
    if (c.address != INADDR_NONE) {
      in_addr address{};
      address.S_un.S_addr = static_cast<std::uint32_t>(c.address);
      EXPECT_STREQ(inet_ntoa(address), c.text);
    }
  }
}

// Every call can be failed by the fault plan with the error it names.
TEST_F(WinsockTest, FaultPlanFailsEachCallWithItsError) {
  u_short port = 0;
  SOCKET listener = Listener(port);
  SOCKET client = Connect(port);
  sockaddr_in address = Loopback(0);
  int length = sizeof address;
  fd_set set;
  u_long off = 0;
  BOOL no = FALSE;
  // Nothing is ever sent to the client, so recv has no data to return and its row depends on the
  // planned fault.
  char buffer[4];
  struct Case {
    const char* name;
    int error;
    // Yields 1 when the call returned its own failure value, so that calls returning a SOCKET and
    // calls returning an int share one table.
    std::function<int()> call;
  } cases[] = {
      {"socket", WSAEMFILE, [] { return socket(AF_INET, SOCK_STREAM, 0) == INVALID_SOCKET; }},
      {"bind", WSAEADDRINUSE,
       [&] { return bind(Open(), As(address), sizeof address) == SOCKET_ERROR; }},
      {"getsockname", WSAENETDOWN,
       [&] {
         return getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) ==
                SOCKET_ERROR;
       }},
      {"listen", WSAENOBUFS, [&] { return listen(listener, 32) == SOCKET_ERROR; }},
      {"accept", WSAECONNRESET,
       [&] { return accept(listener, nullptr, nullptr) == INVALID_SOCKET; }},
      {"recv", WSAECONNRESET,
       [&] { return recv(client, buffer, sizeof buffer, 0) == SOCKET_ERROR; }},
      {"select", WSAENETDOWN,
       [&] {
         FD_ZERO(&set);
         FD_SET(listener, &set);
         return select(0, &set, nullptr, nullptr, nullptr) == SOCKET_ERROR;
       }},
      {"ioctlsocket", WSAENETDOWN,
       [&] { return ioctlsocket(listener, FIONBIO, &off) == SOCKET_ERROR; }},
      {"setsockopt", WSAENETDOWN,
       [&] {
         return setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<char*>(&no), 4) ==
                SOCKET_ERROR;
       }},
      {"closesocket", WSAENETDOWN, [&] { return closesocket(client) == SOCKET_ERROR; }},
      {"connect", WSAECONNREFUSED,
       [&] {
         sockaddr_in to = Loopback(port);
         return connect(Open(), As(to), sizeof to) == SOCKET_ERROR;
       }},
      {"send", WSAECONNRESET, [&] { return send(client, "x", 1, 0) == SOCKET_ERROR; }},
      {"shutdown", WSAENETDOWN, [&] { return shutdown(client, SD_SEND) == SOCKET_ERROR; }},
      {"WSACleanup", WSAEINPROGRESS, [] { return WSACleanup() == SOCKET_ERROR; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(machine::AddFault({c.name, static_cast<std::uint32_t>(c.error), 0, 1, "", ""}));
    // Set after the fault is planned, so the error read below comes from the call under test.
    WSASetLastError(kNoError);
    EXPECT_TRUE(c.call());
    EXPECT_EQ(WSAGetLastError(), c.error);
  }
  // Kept out of the table because WSAStartup returns its error directly and must leave the
  // sentinel in place.
  ASSERT_TRUE(machine::AddFault({"WSAStartup", WSASYSNOTREADY, 0, 1, "", ""}));
  WSADATA data{};
  EXPECT_WSA(WSAStartup(MAKEWORD(2, 2), &data), WSASYSNOTREADY, kSentinel);
}

}  // namespace
}  // namespace glint::testing
