#include "tools/collector/http_listener.h"

#include <chrono>
#include <ctime>

namespace glint::collector {

HttpListener::HttpListener(std::unique_ptr<httplib::Server> server) : server_(std::move(server)) {}

HttpListener::~HttpListener() {
  server_->stop();
  if (thread_.joinable())
    thread_.join();
}

bool HttpListener::Start(const std::string& address, int port, int threads, std::string& error) {
  if (!server_->is_valid()) {
    error = "the server could not be set up (certificate or key unreadable?)";
    return false;
  }
  auto count = static_cast<std::size_t>(threads);
  server_->new_task_queue = [count] { return new httplib::ThreadPool(count); };
  server_->set_read_timeout(kSocketTimeoutSeconds, 0);
  server_->set_write_timeout(kSocketTimeoutSeconds, 0);
  server_->set_keep_alive_timeout(kSocketTimeoutSeconds);
  server_->set_keep_alive_max_count(1000);
  // An answer goes out in more than one write; without this a kept-alive connection waits for
  // the client's delayed acknowledgement (about 40 ms) before each answer's last part.
  server_->set_tcp_nodelay(true);
  if (port == 0) {
    port_ = server_->bind_to_any_port(address);
  } else if (server_->bind_to_port(address, port)) {
    port_ = port;
  }
  if (port_ <= 0) {
    error = "cannot listen on " + address + ":" + std::to_string(port);
    return false;
  }
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server that has not begun to listen, so a listener destroyed at once
  // would never end: Start returns only once it runs.
  for (int i = 0; i < 5000 && !server_->is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return true;
}

std::string TodayUtc() {
  std::time_t now = std::time(nullptr);
  std::tm parts{};
  gmtime_r(&now, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

std::string DaysBefore(const std::string& day, int days) {
  std::tm parts{};
  if (strptime(day.c_str(), "%Y-%m-%d", &parts) == nullptr)
    return day;
  std::time_t at = timegm(&parts) - static_cast<std::time_t>(days) * 86400;
  gmtime_r(&at, &parts);
  char text[16];
  std::strftime(text, sizeof(text), "%Y-%m-%d", &parts);
  return text;
}

bool IsLoopbackAddress(const std::string& address) {
  return address.starts_with("127.") || address == "::1" || address == "localhost";
}

}  // namespace glint::collector
