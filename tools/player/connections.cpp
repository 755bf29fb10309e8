#include "tools/player/connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace glint::player {
namespace {

using Clock = std::chrono::steady_clock;

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits up to `timeout_ms` for the receiver to end the connection. 1: it closed it; 2: it reset
// it (it closed without reading everything); 0: not yet; -1: the wait failed.
int PeerClosed(int fd, int timeout_ms) {
  pollfd watch{fd, POLLIN, 0};
  int ready = ::poll(&watch, 1, timeout_ms);
  if (ready <= 0)
    return ready < 0 && errno != EINTR ? -1 : 0;
  char byte;
  ssize_t got = ::recv(fd, &byte, 1, 0);
  if (got == 0)
    return 1;
  return got < 0 ? 2 : 0;  // the receiver never sends: anything else is ignored
}

bool SendAll(int fd, const SendPlan& plan, ConnectionResult& result) {
  const std::vector<char>& payload = *plan.payload;
  std::uint64_t total = std::min<std::uint64_t>(payload.size(), plan.cut_after);
  // A rate is kept by sending a tenth of a second's worth at a time.
  std::size_t chunk =
      plan.bytes_per_second == 0
          ? 256 * 1024
          : static_cast<std::size_t>(std::max<std::uint64_t>(1, plan.bytes_per_second / 10));
  auto start = Clock::now();
  while (result.sent < total) {
    std::size_t size =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk, total - result.sent));
    ssize_t put = ::send(fd, payload.data() + result.sent, size, MSG_NOSIGNAL);
    if (put < 0) {
      if (errno == EINTR)
        continue;
      result.closed_by_receiver = errno == EPIPE || errno == ECONNRESET;
      result.problem = std::string("send failed: ") + std::strerror(errno);
      return false;
    }
    result.sent += static_cast<std::uint64_t>(put);
    if (plan.bytes_per_second != 0) {
      auto due = start + std::chrono::microseconds(result.sent * 1000000 / plan.bytes_per_second);
      std::this_thread::sleep_until(due);
    }
  }
  return true;
}

ConnectionResult RunOne(const SendPlan& plan) {
  ConnectionResult result;
  Descriptor fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(plan.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd.get() < 0 ||
      ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result.problem = std::string("cannot connect: ") + std::strerror(errno);
    return result;
  }
  result.connected = true;
  if (!SendAll(fd.get(), plan, result))
    return result;
  // A held connection looks for the receiver's close at least once, so that one the receiver
  // closed at once is reported as such even when the release came before this thread got here.
  if (plan.hold) {
    do {
      int closed = PeerClosed(fd.get(), 20);
      if (closed != 0) {
        result.closed_by_receiver = closed > 0;
        return result;
      }
    } while (!(plan.released && plan.released()));
  }
  ::shutdown(fd.get(), SHUT_WR);
  int closed = PeerClosed(fd.get(), plan.wait_seconds * 1000);
  if (closed <= 0)
    result.problem = "the receiver did not close the connection";
  result.closed_by_receiver = closed == 2;
  return result;
}

}  // namespace

std::vector<ConnectionResult> RunConnections(const SendPlan& plan) {
  std::vector<ConnectionResult> results(static_cast<std::size_t>(plan.connections));
  std::vector<std::thread> threads;
  for (auto& result : results)
    threads.emplace_back([&plan, &result] { result = RunOne(plan); });
  for (auto& thread : threads)
    thread.join();
  return results;
}

}  // namespace glint::player
