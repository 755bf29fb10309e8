// A cpp-httplib server on its own thread, with the limits every listener of the collector keeps.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "tools/collector/collector_servers.h"

namespace glint::collector {

// Per read and per write, and the idle time a kept-alive connection is held.
inline constexpr int kSocketTimeoutSeconds = 5;

class HttpListener : public Listener {
 public:
  explicit HttpListener(std::unique_ptr<httplib::Server> server);
  ~HttpListener() override;
  // Binds (port 0 picks a free one) and starts serving; false with `error`.
  [[nodiscard]] bool Start(const std::string& address, int port, int threads, std::string& error);
  int port() const override { return port_; }
  httplib::Server& server() { return *server_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace glint::collector
