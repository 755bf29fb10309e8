// The host side of the emulated Winsock: IPv4 stream sockets of the host, in neutral types so
// that neither the host's socket headers nor Winsock's reach the other side. Every call that can
// fail returns -1 (or false) and puts the Windows socket error number that stands for the host's
// errno into `error`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glint::platform::host_sockets {

int Open(int& error);
void Close(int fd);
// Addresses and ports in network byte order.
[[nodiscard]] bool Bind(int fd, std::uint32_t address, std::uint16_t port, bool reuse, int& error);
[[nodiscard]] bool LocalName(int fd, std::uint32_t& address, std::uint16_t& port, int& error);
[[nodiscard]] bool Listen(int fd, int backlog, int& error);
// A new blocking descriptor, or -1 (error WSAEWOULDBLOCK when the listener is non-blocking and
// nothing is pending).
int Accept(int fd, std::uint32_t& peer_address, std::uint16_t& peer_port, int& error);
[[nodiscard]] bool Connect(int fd, std::uint32_t address, std::uint16_t port, int& error);
long Receive(int fd, char* buffer, std::size_t length, int& error);
long Send(int fd, const char* buffer, std::size_t length, int& error);
[[nodiscard]] bool Shutdown(int fd, int how, int& error);
[[nodiscard]] bool SetNonBlocking(int fd, bool on, int& error);

struct Watch {
  int fd;
  bool read, write, except;
  bool read_ready = false, write_ready = false, except_ready = false;
};
// Waits until one watch is ready or the time-out (real milliseconds, -1: none) passes. The
// number of ready conditions, 0 on time-out, -1 on error.
int Wait(std::vector<Watch>& watches, int timeout_ms, int& error);

}  // namespace glint::platform::host_sockets
