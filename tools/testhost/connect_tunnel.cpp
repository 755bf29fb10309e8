#include "tools/testhost/connect_tunnel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace glint::testhost {
namespace {

// A CONNECT request is a request line and a few headers; anything longer is not one.
constexpr std::size_t kMaxRequestHead = 8192;

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR)
      continue;
    if (sent <= 0)
      return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Reads up to the blank line that ends the request head, a byte at a time so that nothing of
// the tunnelled stream that follows is consumed.
bool ReadRequestHead(int fd, std::string& head) {
  char byte = 0;
  while (head.size() < kMaxRequestHead) {
    ssize_t got = ::recv(fd, &byte, 1, 0);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    head.push_back(byte);
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0)
      return true;
  }
  return false;
}

int ConnectToPort(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0)
    return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Copies bytes both ways until both sides have finished sending; a side's end of stream is
// passed on as a half close, so a peer that closes first still gets the other side's answer.
void Relay(int client, int server) {
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  bool open[2] = {true, true};
  char buffer[16384];
  while (open[0] || open[1]) {
    for (int i = 0; i < 2; ++i)
      fds[i].fd = open[i] ? (i == 0 ? client : server) : -1;
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (!open[i] || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
        continue;
      int to = i == 0 ? server : client;
      ssize_t got = ::recv(fds[i].fd, buffer, sizeof(buffer), 0);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0 || !SendAll(to, buffer, static_cast<std::size_t>(got))) {
        if (got < 0)
          return;  // a reset: the other side is told by the close
        open[i] = false;
        ::shutdown(to, SHUT_WR);
      }
    }
  }
}

void ServeConnection(int client, int target_port) {
  std::string head;
  if (!ReadRequestHead(client, head)) {
    ::close(client);
    return;
  }
  if (head.compare(0, 8, "CONNECT ") != 0) {
    const char refused[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n";
    (void)SendAll(client, refused, sizeof(refused) - 1);
    ::close(client);
    return;
  }
  int server = ConnectToPort(target_port);
  if (server < 0) {
    const char failed[] = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    (void)SendAll(client, failed, sizeof(failed) - 1);
    ::close(client);
    return;
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  if (SendAll(client, established, sizeof(established) - 1))
    Relay(client, server);
  ::close(server);
  ::close(client);
}

// Ends when the listener is shut down, and then closes it.
void AcceptLoop(int listener, int target_port) {
  for (;;) {
    int client = ::accept(listener, nullptr, nullptr);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED)
        continue;
      break;
    }
    std::thread([client, target_port] { ServeConnection(client, target_port); }).detach();
  }
  ::close(listener);
}

}  // namespace

ConnectTunnel::~ConnectTunnel() {
  Stop();
}

int ConnectTunnel::Listen(int port, std::string& message) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (listener_ < 0 || ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes)) != 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    message = "cannot listen as a proxy on 127.0.0.1:" + std::to_string(port) + " (" +
              std::strerror(errno) + ")";
    return -1;
  }
  return ntohs(address.sin_port);
}

void ConnectTunnel::Start() {
  started_ = true;
  std::thread(AcceptLoop, listener_, target_port_).detach();
}

void ConnectTunnel::Stop() {
  if (listener_ < 0)
    return;
  // Wakes the accept loop, which closes the listener; tunnels in progress end with their peers.
  ::shutdown(listener_, SHUT_RDWR);
  if (!started_)
    ::close(listener_);
  listener_ = -1;
}

}  // namespace glint::testhost
