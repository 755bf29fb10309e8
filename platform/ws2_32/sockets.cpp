// Winsock calls over the host side (host_sockets): the process's socket handle table, the start
// count, the fault plan and Windows' argument checks.
#include <atomic>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/kernel32/error.h"
#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/ws2_32/host_sockets.h"
#include "platform/ws2_32/winsock2.h"

namespace host = glint::platform::host_sockets;

namespace {

// What is remembered about a socket besides its host descriptor. The table and calls in progress
// share it, so an entry can be erased while another thread still holds the state.
struct SocketState {
  int fd = -1;
  // Set by bind, connect and accept alike: it means that the local port is known.
  bool bound = false;
  bool listening = false;
  bool reuse = false;
  std::uint16_t port = 0;  // network byte order, once bound
};

// The mutex guards both the map and next.
struct SocketTable {
  std::mutex mutex;
  std::map<SOCKET, std::shared_ptr<SocketState>> sockets;
  // Socket handles are kernel handles on Windows: multiples of four, never 0.
  SOCKET next = 0x104;
};

SocketTable& Table() {
  // Allocated once and not destroyed at exit, so calls made while static objects are being torn
  // down still find a table.
  static SocketTable* table = new SocketTable();
  return *table;
}

// Successful WSAStartup calls not yet matched by a WSACleanup. At 0 the socket calls are refused
// with WSANOTINITIALISED.
std::atomic<int> g_starts{0};

int Failed(int error) {
  WSASetLastError(error);
  return SOCKET_ERROR;
}

// The fault check of a call: true (last error set) when the plan fails it. The detail is the
// socket's local port in decimal, so that a plan can aim at one listener.
bool Faulted(const char* name, const SocketState* state = nullptr) {
  // Stays empty until the local port is known. The port is converted to host order first, so a
  // listener on 8080 is matched by the text "8080".
  std::string detail;
  if (state != nullptr && state->bound)
    detail = std::to_string(ntohs(state->port));
  if (auto error = glint::machine::CheckFault(name, std::string_view(detail))) {
    WSASetLastError(static_cast<int>(*error));
    return true;
  }
  return false;
}

// The socket behind a handle after the start check; null with the last error set.
std::shared_ptr<SocketState> Lookup(SOCKET s) {
  // Checked before the handle, so after the last WSACleanup even a handle still in the table gives
  // WSANOTINITIALISED.
  if (g_starts.load() <= 0) {
    WSASetLastError(WSANOTINITIALISED);
    return nullptr;
  }
  SocketTable& table = Table();
  // Held for the search only. The caller gets its own reference, so a blocking accept or recv does
  // not hold up calls on other sockets.
  std::lock_guard lock(table.mutex);
  auto found = table.sockets.find(s);
  if (found == table.sockets.end()) {
    WSASetLastError(WSAENOTSOCK);
    return nullptr;
  }
  return found->second;
}

// Hands the descriptor over to the table. Handles run 0x104, 0x108, 0x10C and are not reused after
// a close, so a stale handle gives WSAENOTSOCK instead of reaching a newer socket.
SOCKET Register(int fd) {
  auto state = std::make_shared<SocketState>();
  state->fd = fd;
  SocketTable& table = Table();
  std::lock_guard lock(table.mutex);
  SOCKET handle = table.next;
  table.next += 4;
  table.sockets.emplace(handle, std::move(state));
  return handle;
}

// Checks the length before reading any field. A longer buffer is accepted, and both outputs stay
// in network byte order.
bool ReadAddress(const sockaddr* address, int length, std::uint32_t& ip, std::uint16_t& port) {
  if (address == nullptr || length < static_cast<int>(sizeof(sockaddr_in))) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  if (in->sin_family != AF_INET) {
    WSASetLastError(WSAEAFNOSUPPORT);
    return false;
  }
  ip = in->sin_addr.S_un.S_addr;
  port = in->sin_port;
  return true;
}

// On entry *length is the room available, on success the size written. A buffer that is too small
// is left unchanged.
bool WriteAddress(sockaddr* address, int* length, std::uint32_t ip, std::uint16_t port) {
  if (address == nullptr || length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))) {
    WSASetLastError(WSAEFAULT);
    return false;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = port;
  in.sin_addr.S_un.S_addr = ip;
  *reinterpret_cast<sockaddr_in*>(address) = in;
  *length = sizeof(sockaddr_in);
  return true;
}

}  // namespace

// Errors are the return value here, not the last error, because the caller cannot use
// WSAGetLastError before a successful start. The count rises only at the end, so a failed start
// needs no WSACleanup.
int WSAStartup(WORD version_requested, WSADATA* data) {
  if (auto error = glint::machine::CheckFault("WSAStartup", std::string_view()))
    return static_cast<int>(*error);
  if (data == nullptr)
    return WSAEFAULT;
  if (LOBYTE(version_requested) < 1) {
    return WSAVERNOTSUPPORTED;
  }
  WORD granted = version_requested;
  // Requests above 2.2 are lowered to 2.2 and older ones granted as asked: 1.1 stays 1.1, while
  // 2.3 and 3.0 become 2.2.
  if (LOBYTE(version_requested) > 2 ||
      (LOBYTE(version_requested) == 2 && HIBYTE(version_requested) >= 2))
    granted = MAKEWORD(2, 2);
  *data = WSADATA{};
  data->wVersion = granted;
  data->wHighVersion = MAKEWORD(2, 2);
  std::snprintf(data->szDescription, sizeof data->szDescription, "WinSock 2.0");
  std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
  g_starts.fetch_add(1);
  return 0;
}

int WSACleanup() {
  if (Faulted("WSACleanup"))
    return SOCKET_ERROR;
  int starts = g_starts.load();
  // A failed exchange reloads starts, so the loop ends at a successful decrement or at 0, and the
  // count cannot go negative. After success starts still holds the old value, which is why a
  // positive value means success below.
  while (starts > 0 && !g_starts.compare_exchange_weak(starts, starts - 1)) {
  }
  return starts > 0 ? 0 : Failed(WSANOTINITIALISED);
}

// Socket errors share the thread's GetLastError value, so another call that sets the last error in
// between replaces them.
int WSAGetLastError() {
  return static_cast<int>(GetLastError());
}

void WSASetLastError(int error) {
  SetLastError(static_cast<DWORD>(error));
}

SOCKET socket(int family, int type, int protocol) {
  // The comma drops the SOCKET_ERROR that Failed returns, leaving INVALID_SOCKET as the result,
  // the failure value for calls that return a handle.
  if (g_starts.load() <= 0)
    return Failed(WSANOTINITIALISED), INVALID_SOCKET;
  if (Faulted("socket"))
    return INVALID_SOCKET;
  if (family != AF_INET)
    return Failed(WSAEAFNOSUPPORT), INVALID_SOCKET;
  if (type != SOCK_STREAM)
    return Failed(WSAESOCKTNOSUPPORT), INVALID_SOCKET;
  if (protocol != 0 && protocol != IPPROTO_TCP)
    return Failed(WSAEPROTONOSUPPORT), INVALID_SOCKET;
  int error = 0;
  int fd = host::Open(error);
  if (fd < 0)
    return Failed(error), INVALID_SOCKET;
  return Register(fd);
}

int bind(SOCKET s, const sockaddr* address, int length) {
  auto state = Lookup(s);
  // Passes no state, because the socket has no local port yet for the fault plan to match.
  if (!state || Faulted("bind"))
    return SOCKET_ERROR;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  if (!ReadAddress(address, length, ip, port))
    return SOCKET_ERROR;
  if (state->bound)
    return Failed(WSAEINVAL);
  int error = 0;
  // The name is read back because port 0 lets the host choose. The real port is then stored for
  // later fault checks.
  if (!host::Bind(state->fd, ip, port, state->reuse, error) ||
      !host::LocalName(state->fd, ip, state->port, error))
    return Failed(error);
  state->bound = true;
  return 0;
}

int getsockname(SOCKET s, sockaddr* address, int* length) {
  auto state = Lookup(s);
  if (!state || Faulted("getsockname", state.get()))
    return SOCKET_ERROR;
  // A socket has no name until bind, connect or accept has given it one.
  if (!state->bound)
    return Failed(WSAEINVAL);
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  int error = 0;
  if (!host::LocalName(state->fd, ip, port, error))
    return Failed(error);
  return WriteAddress(address, length, ip, port) ? 0 : SOCKET_ERROR;
}

int listen(SOCKET s, int backlog) {
  auto state = Lookup(s);
  if (!state || Faulted("listen", state.get()))
    return SOCKET_ERROR;
  if (!state->bound)
    return Failed(WSAEINVAL);
  int error = 0;
  // A negative backlog is treated as 0.
  if (!host::Listen(state->fd, backlog < 0 ? 0 : backlog, error))
    return Failed(error);
  state->listening = true;
  return 0;
}

SOCKET accept(SOCKET s, sockaddr* address, int* length) {
  auto state = Lookup(s);
  if (!state || Faulted("accept", state.get()))
    return INVALID_SOCKET;
  if (!state->listening)
    return Failed(WSAEINVAL), INVALID_SOCKET;
  // Checked before accepting: failing afterwards would take a pending connection off the queue and
  // leave the caller without a handle for it.
  if (address != nullptr && (length == nullptr || *length < static_cast<int>(sizeof(sockaddr_in))))
    return Failed(WSAEFAULT), INVALID_SOCKET;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  int error = 0;
  int fd = host::Accept(state->fd, ip, port, error);
  if (fd < 0)
    return Failed(error), INVALID_SOCKET;
  SOCKET accepted = Register(fd);
  {
    // An accepted socket shares its listener's local port. Recording it lets getsockname work on
    // the new socket and lets a fault plan aimed at that port match its recv and send calls too.
    auto child = Lookup(accepted);
    child->bound = true;
    child->port = state->port;
  }
  if (address != nullptr)
    (void)WriteAddress(address, length, ip, port);
  return accepted;
}

int connect(SOCKET s, const sockaddr* address, int length) {
  auto state = Lookup(s);
  if (!state || Faulted("connect"))
    return SOCKET_ERROR;
  std::uint32_t ip = 0;
  std::uint16_t port = 0;
  if (!ReadAddress(address, length, ip, port))
    return SOCKET_ERROR;
  int error = 0;
  // Connecting an unbound socket makes the host pick a local port, so it is read back as in bind.
  if (!host::Connect(state->fd, ip, port, error) ||
      !host::LocalName(state->fd, ip, state->port, error))
    return Failed(error);
  state->bound = true;
  return 0;
}

int recv(SOCKET s, char* buffer, int length, int flags) {
  auto state = Lookup(s);
  if (!state || Faulted("recv", state.get()))
    return SOCKET_ERROR;
  // Flags such as MSG_PEEK are refused instead of being silently ignored.
  if (flags != 0)
    return Failed(WSAEOPNOTSUPP);
  // A null buffer is accepted only with length 0. Ruling out negative lengths also keeps the cast
  // to size_t from producing a huge value.
  if (length < 0 || (buffer == nullptr && length > 0))
    return Failed(WSAEFAULT);
  int error = 0;
  long got = host::Receive(state->fd, buffer, static_cast<std::size_t>(length), error);
  // The count cannot exceed length, which is an int, so narrowing it loses nothing.
  return got < 0 ? Failed(error) : static_cast<int>(got);
}

int send(SOCKET s, const char* buffer, int length, int flags) {
  auto state = Lookup(s);
  if (!state || Faulted("send", state.get()))
    return SOCKET_ERROR;
  if (flags != 0)
    return Failed(WSAEOPNOTSUPP);
  if (length < 0 || (buffer == nullptr && length > 0))
    return Failed(WSAEFAULT);
  int error = 0;
  long put = host::Send(state->fd, buffer, static_cast<std::size_t>(length), error);
  // May be less than length, above all on a non-blocking socket, so callers have to send the rest
  // themselves.
  return put < 0 ? Failed(error) : static_cast<int>(put);
}

int shutdown(SOCKET s, int how) {
  auto state = Lookup(s);
  if (!state || Faulted("shutdown", state.get()))
    return SOCKET_ERROR;
  // The host side treats values other than 0 and 1 as "both", so an invalid one has to be stopped
  // here.
  if (how < SD_RECEIVE || how > SD_BOTH)
    return Failed(WSAEINVAL);
  int error = 0;
  return host::Shutdown(state->fd, how, error) ? 0 : Failed(error);
}

int ioctlsocket(SOCKET s, long command, u_long* argument) {
  auto state = Lookup(s);
  if (!state || Faulted("ioctlsocket", state.get()))
    return SOCKET_ERROR;
  if (command != FIONBIO)
    return Failed(WSAEINVAL);
  if (argument == nullptr)
    return Failed(WSAEFAULT);
  int error = 0;
  // Any nonzero argument turns non-blocking mode on, and 0 restores blocking.
  return host::SetNonBlocking(state->fd, *argument != 0, error) ? 0 : Failed(error);
}

int setsockopt(SOCKET s, int level, int name, const char* value, int length) {
  auto state = Lookup(s);
  if (!state || Faulted("setsockopt", state.get()))
    return SOCKET_ERROR;
  if (level != SOL_SOCKET || name != SO_REUSEADDR)
    return Failed(WSAENOPROTOOPT);
  // The option is read as a four-byte BOOL, so a shorter buffer would be read past its end.
  if (value == nullptr || length < 4)
    return Failed(WSAEFAULT);
  // Only recorded here; bind passes it to the host side.
  state->reuse = *reinterpret_cast<const BOOL*>(value) != 0;
  return 0;
}

int closesocket(SOCKET s) {
  auto state = Lookup(s);
  if (!state || Faulted("closesocket", state.get()))
    return SOCKET_ERROR;
  SocketTable& table = Table();
  {
    std::lock_guard lock(table.mutex);
    // The handle leaves the table before the descriptor is closed. In the other order, a lookup in
    // between could find a descriptor number the host had already given to another socket.
    table.sockets.erase(s);
  }
  host::Close(state->fd);
  return 0;
}

namespace {

// Collects the watches of one set; false (WSAENOTSOCK) when a handle is not a socket.
bool AddWatches(fd_set* set,
                int kind,
                std::vector<host::Watch>& watches,
                std::vector<std::pair<int, SOCKET>>& owners) {
  // A null set is allowed and simply adds nothing.
  if (set == nullptr)
    return true;
  for (u_int i = 0; i < set->fd_count && i < FD_SETSIZE; ++i) {
    auto state = Lookup(set->fd_array[i]);
    if (!state)
      return false;
    // One watch asks for one condition: kind 0 is read, 1 write and 2 except. The owners entry
    // pushed next gets the same index, which is how select finds its way back from a watch to the
    // set and handle.
    watches.push_back({state->fd, kind == 0, kind == 1, kind == 2});
    owners.emplace_back(kind, set->fd_array[i]);
  }
  return true;
}

int TimeoutMs(const TIMEVAL* timeout) {
  // No time-out structure means waiting without limit, whereas {0, 0} gives 0, a check that
  // returns at once.
  if (timeout == nullptr)
    return -1;
  // A time-out is emulated time: the machine's clock scale shortens it.
  std::int64_t emulated_ns =
      (static_cast<std::int64_t>(timeout->tv_sec) * 1000000 + timeout->tv_usec) * 1000;
  // For {1, 500000} the emulated span is 1,500,000,000 ns, or 1500 ms if the clock leaves it
  // unscaled. Spans beyond INT_MAX ms, about 24.8 days, are capped at that value.
  std::int64_t real_ms = glint::machine::RealSpanNs(emulated_ns) / 1000000;
  return static_cast<int>(real_ms > INT_MAX ? INT_MAX : real_ms);
}

}  // namespace

// The first parameter is ignored, as on Windows, where sets are lists of handles and need no
// highest descriptor.
int select(int, fd_set* read_set, fd_set* write_set, fd_set* except_set, const TIMEVAL* timeout) {
  if (g_starts.load() <= 0)
    return Failed(WSANOTINITIALISED);
  if (Faulted("select"))
    return SOCKET_ERROR;
  std::vector<host::Watch> watches;
  std::vector<std::pair<int, SOCKET>> owners;
  // A bad handle in any set fails the whole call before the wait, with the caller's sets still
  // unchanged.
  if (!AddWatches(read_set, 0, watches, owners) || !AddWatches(write_set, 1, watches, owners) ||
      !AddWatches(except_set, 2, watches, owners))
    return SOCKET_ERROR;
  // Three null or empty sets leave nothing to wait for, so select cannot serve as a plain sleep.
  if (watches.empty())
    return Failed(WSAEINVAL);
  if (timeout != nullptr && (timeout->tv_sec < 0 || timeout->tv_usec < 0))
    return Failed(WSAEINVAL);
  int error = 0;
  if (host::Wait(watches, TimeoutMs(timeout), error) < 0)
    return Failed(error);
  // Each set keeps only its ready handles, in their order.
  fd_set* sets[3] = {read_set, write_set, except_set};
  // Emptied only after a successful wait. On a time-out nothing is put back, so the caller sees
  // empty sets and a result of 0.
  for (fd_set* set : sets) {
    if (set != nullptr)
      set->fd_count = 0;
  }
  int ready = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    const host::Watch& w = watches[i];
    if (w.read_ready || w.write_ready || w.except_ready) {
      fd_set* set = sets[owners[i].first];
      // The handle comes from owners, not from the set, whose entries are being overwritten.
      set->fd_array[set->fd_count++] = owners[i].second;
      // A socket ready in two sets counts twice: readable and writable gives 2.
      ++ready;
    }
  }
  return ready;
}
