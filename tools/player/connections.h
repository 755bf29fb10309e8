// Player connections over the host's loopback: each connection on its own thread connects, sends
// the payload (at a given rate, or cut short), may hold the connection open, then closes its
// sending side and waits until the receiver has closed too, so that when this returns the
// receiver has seen every connection end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace glint::player {

struct SendPlan {
  std::uint16_t port = 0;
  const std::vector<char>* payload = nullptr;  // the same bytes on every connection
  int connections = 1;
  std::uint64_t bytes_per_second = 0;    // per connection; 0: as fast as the receiver takes them
  std::uint64_t cut_after = UINT64_MAX;  // close after this many bytes (mid-record)
  bool hold = false;  // after sending, keep the connection open until `released` says so
  std::function<bool()> released;
  int wait_seconds = 60;  // for the receiver's close at the end
};

struct ConnectionResult {
  bool connected = false;
  std::uint64_t sent = 0;
  bool closed_by_receiver = false;  // ended (or reset) by the receiver before this side closed
  std::string problem;
};

std::vector<ConnectionResult> RunConnections(const SendPlan& plan);

}  // namespace glint::player
