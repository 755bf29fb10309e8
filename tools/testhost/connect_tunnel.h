// The test host's own HTTP proxy: a plain listener on loopback that takes "CONNECT name:port"
// requests, as a machine's WinHTTP proxy receives them for HTTPS, and tunnels each one to the
// host's TLS port whatever name it asks for. A machine whose name resolution cannot be changed
// (a Wine prefix, say) reaches the host under its real names by using it as its proxy.
#pragma once

#include <string>

namespace glint::testhost {

class ConnectTunnel {
 public:
  explicit ConnectTunnel(int target_port) : target_port_(target_port) {}
  ~ConnectTunnel();
  ConnectTunnel(const ConnectTunnel&) = delete;
  ConnectTunnel& operator=(const ConnectTunnel&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free one); the port listened on, or -1 with `message`.
  int Listen(int port, std::string& message);
  // Accepts and tunnels connections on threads of their own until Stop.
  void Start();
  void Stop();

 private:
  int target_port_;
  int listener_ = -1;
  bool started_ = false;
};

}  // namespace glint::testhost
