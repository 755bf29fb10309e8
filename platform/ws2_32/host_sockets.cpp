/*
 * Carries out socket operations on the host's own IPv4 TCP descriptors and reports failures as
 * Windows socket error numbers. Addresses and ports pass through in network byte order, with no
 * conversion here. A failed host call goes straight to Fail, which translates errno before
 * anything can overwrite it. Calls that may block are repeated when a signal interrupts them. No
 * state is kept between calls, so the caller owns each descriptor from Open or Accept until it
 * passes it to Close.
 */
#include "platform/ws2_32/host_sockets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace glint::platform::host_sockets {
namespace {

// Windows' numbers for the host's errno values a socket call can leave (winerror.h).
int WsaError(int host_error) {
  switch (host_error) {
    case EINTR:
      return 10004;
    case EBADF:
      return 10009;
    case EACCES:
    case EPERM:
      return 10013;
    case EFAULT:
      return 10014;
    case EINVAL:
      return 10022;
    case EMFILE:
    case ENFILE:
      return 10024;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; where they are equal, a second case label with
    // the same value would not compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK:
      return 10035;
    case EINPROGRESS:
      return 10036;
    case ENOTSOCK:
      return 10038;
    case EOPNOTSUPP:
      return 10045;
    case EAFNOSUPPORT:
      return 10047;
    case EADDRINUSE:
      return 10048;
    case EADDRNOTAVAIL:
      return 10049;
    case ENETDOWN:
      return 10050;
    case ECONNABORTED:
      return 10053;
    case ECONNRESET:
    case EPIPE:
      return 10054;
    case ENOBUFS:
    case ENOMEM:
      return 10055;
    case EISCONN:
      return 10056;
    case ENOTCONN:
      return 10057;
    case ETIMEDOUT:
      return 10060;
    case ECONNREFUSED:
      return 10061;
    default:
      return 10050;  // WSAENETDOWN: the network subsystem failed
  }
}

// Must directly follow the failed call, while errno still belongs to it. The result is -1, so
// "Fail(error) == 0" in the bool functions stores the error and yields false in one expression.
int Fail(int& error) {
  error = WsaError(errno);
  return -1;
}

sockaddr_in Address(std::uint32_t address, std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = address;
  in.sin_port = port;
  return in;
}

}  // namespace

int Open(int& error) {
  // SOCK_CLOEXEC keeps the descriptor out of programs the process later executes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  return fd < 0 ? Fail(error) : fd;
}

void Close(int fd) {
  ::close(fd);
}

bool Bind(int fd, std::uint32_t address, std::uint16_t port, bool reuse, int& error) {
  // The host's SO_REUSEADDR only lets a port in TIME_WAIT be bound again, which Windows allows
  // anyway; Windows' own option (sharing a port that is in use) is not emulated.
  (void)reuse;
  // Has to be set before bind, which is when the host looks at it.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in in = Address(address, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0)
    return Fail(error) == 0;
  return true;
}

// After a bind to port 0 this is how the port picked by the host becomes known.
bool LocalName(int fd, std::uint32_t& address, std::uint16_t& port, int& error) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) != 0)
    return Fail(error) == 0;
  address = in.sin_addr.s_addr;
  port = in.sin_port;
  return true;
}

bool Listen(int fd, int backlog, int& error) {
  // The right side of the || runs only when listen failed, so error is left untouched on success.
  return ::listen(fd, backlog) == 0 || Fail(error) == 0;
}

int Accept(int fd, std::uint32_t& peer_address, std::uint16_t& peer_port, int& error) {
  sockaddr_in in{};
  socklen_t length = sizeof in;
  int accepted;
  do {
    // Close-on-exec is not inherited from the listener, so it is asked for again here.
    accepted = ::accept4(fd, reinterpret_cast<sockaddr*>(&in), &length, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0)
    return Fail(error);
  // The peer outputs are written only once a connection has been accepted.
  peer_address = in.sin_addr.s_addr;
  peer_port = in.sin_port;
  return accepted;
}

bool Connect(int fd, std::uint32_t address, std::uint16_t port, int& error) {
  sockaddr_in in = Address(address, port);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in);
  } while (result != 0 && errno == EINTR);
  return result == 0 || Fail(error) == 0;
}

// Zero means the peer has finished sending, or that length was 0; it is not an error.
long Receive(int fd, char* buffer, std::size_t length, int& error) {
  ssize_t got;
  do {
    got = ::recv(fd, buffer, length, 0);
  } while (got < 0 && errno == EINTR);
  return got < 0 ? Fail(error) : static_cast<long>(got);
}

long Send(int fd, const char* buffer, std::size_t length, int& error) {
  ssize_t put;
  do {
    // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default end
    // the process. With it the call fails with EPIPE, reported as 10054. The count returned may be
    // less than length.
    put = ::send(fd, buffer, length, MSG_NOSIGNAL);
  } while (put < 0 && errno == EINTR);
  return put < 0 ? Fail(error) : static_cast<long>(put);
}

bool Shutdown(int fd, int how, int& error) {
  // 0 stops receiving, 1 stops sending, and other values stop both.
  int host_how = how == 0 ? SHUT_RD : how == 1 ? SHUT_WR : SHUT_RDWR;
  return ::shutdown(fd, host_how) == 0 || Fail(error) == 0;
}

bool SetNonBlocking(int fd, bool on, int& error) {
  // The current flags are read first so that only O_NONBLOCK changes and the other flags survive.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0)
    return Fail(error) == 0;
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0 || Fail(error) == 0;
}

int Wait(std::vector<Watch>& watches, int timeout_ms, int& error) {
  // polls[i] belongs to watches[i]; the second loop relies on this to copy results back.
  std::vector<pollfd> polls(watches.size());
  for (std::size_t i = 0; i < watches.size(); ++i) {
    polls[i].fd = watches[i].fd;
    polls[i].events =
        static_cast<short>((watches[i].read ? POLLIN : 0) | (watches[i].write ? POLLOUT : 0) |
                           (watches[i].except ? POLLPRI : 0));
  }
  int result;
  do {
    result = ::poll(polls.data(), polls.size(), timeout_ms);
  } while (result < 0 && errno == EINTR);
  if (result < 0)
    return Fail(error);
  int ready = 0;
  for (std::size_t i = 0; i < watches.size(); ++i) {
    short got = polls[i].revents;
    // A closed or reset connection counts as readable: recv then reports it.
    Watch& w = watches[i];
    w.read_ready = w.read && (got & (POLLIN | POLLHUP | POLLERR)) != 0;
    // An error also ends a wait for writing, so that the next call on the socket can report it.
    w.write_ready = w.write && (got & (POLLOUT | POLLERR)) != 0;
    w.except_ready = w.except && (got & POLLPRI) != 0;
    // Counts conditions, not descriptors: a watch ready for both reading and writing adds 2.
    ready += w.read_ready + w.write_ready + w.except_ready;
  }
  return ready;
}

}  // namespace glint::platform::host_sockets
