// glint-testhost: an HTTPS server on loopback that serves a folder as the download host and
// records every request it receives (as the collection host needs), with rules that make a path
// fail in the ways a real network fails.
//
//   glint-testhost --root DIR --tls-dir DIR [--name HOST]... [--port N] [--port-file FILE]
//                  [--rules FILE] [--record DIR] [--proxy-port-file FILE]
//
// It prints "port N" once it listens (and writes N to the port file, atomically) and runs until
// SIGTERM or SIGINT. With --proxy-port-file it is also its own HTTP proxy: CONNECT requests to
// any name are tunnelled to it (see connect_tunnel.h), and that port goes to the file. As the
// collection host it records every request, POST bodies included, one file per request, listed in
// DIR/requests.log in the order they came.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/cli/cli.h"
#include "tools/testhost/connect_tunnel.h"
#include "tools/testhost/rules.h"
#include "tools/testhost/tls_identity.h"

namespace glint::testhost {
namespace {

struct Options {
  std::filesystem::path root;
  std::filesystem::path tls_dir;
  std::vector<std::string> names;
  int port = 0;
  std::filesystem::path port_file;
  std::filesystem::path rules;
  std::filesystem::path record;
  std::filesystem::path proxy_port_file;
};

// A page that is not well-formed XML (the rule line is not closed), as error pages often are.
constexpr const char* kNotFoundPage =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n"
    "<h1>404 Not Found</h1>\r\n<hr>\r\n<p>glint-testhost</p>\r\n</body>\r\n</html>\r\n";

std::mutex g_stop_mutex;
std::condition_variable g_stop_changed;
bool g_stopping = false;

void WaitUntilStopping() {
  std::unique_lock lock(g_stop_mutex);
  g_stop_changed.wait(lock, [] { return g_stopping; });
}

void WaitUntilFileOrStopping(const std::filesystem::path& file) {
  std::unique_lock lock(g_stop_mutex);
  while (!g_stopping && !std::filesystem::exists(file))
    g_stop_changed.wait_for(lock, std::chrono::milliseconds(10));
}

class Recorder {
 public:
  explicit Recorder(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Each request becomes one file (request line, headers, blank line, body); only then is it
  // listed in requests.log, so a reader of the log always finds the whole request.
  void Record(const httplib::Request& request) {
    if (folder_.empty())
      return;
    std::lock_guard lock(mutex_);
    char name[32];
    std::snprintf(name, sizeof(name), "%06d.txt", ++count_);
    {
      std::ofstream out(folder_ / name, std::ios::binary);
      out << request.method << " " << request.path << "\r\n";
      for (const auto& [key, value] : request.headers) {
        // The server library adds the socket's addresses as pseudo headers; they were not sent.
        if (key == "LOCAL_ADDR" || key == "LOCAL_PORT" || key == "REMOTE_ADDR" ||
            key == "REMOTE_PORT")
          continue;
        out << key << ": " << value << "\r\n";
      }
      out << "\r\n" << request.body;
    }
    std::ofstream log(folder_ / "requests.log", std::ios::app);
    log << request.method << " " << request.path << " " << name << "\n";
  }

 private:
  std::filesystem::path folder_;
  std::mutex mutex_;
  int count_ = 0;
};

bool SafePath(const std::string& path) {
  return !path.empty() && path.front() == '/' && path.find("..") == std::string::npos &&
         path.find('\\') == std::string::npos;
}

// A file served in pieces: each piece is read when the connection can take it, so a request
// costs one piece of memory whatever the file's size, and nothing is read before it is sent.
class ServedFile {
 public:
  // Null when the path is not a regular file that can be read.
  static std::shared_ptr<ServedFile> Open(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::shared_ptr<ServedFile>(new ServedFile(fd, static_cast<std::size_t>(info.st_size)));
  }
  ~ServedFile() { ::close(fd_); }
  ServedFile(const ServedFile&) = delete;
  ServedFile& operator=(const ServedFile&) = delete;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Sends at most `length` bytes from `offset`, one piece; false when the file got shorter
  // meanwhile or the connection failed (the library then ends the connection).
  bool SendPiece(std::size_t offset, std::size_t length, httplib::DataSink& sink) const {
    thread_local std::vector<char> piece(kPieceSize);
    std::size_t want = std::min({length, kPieceSize, size_ - std::min(offset, size_)});
    std::size_t have = 0;
    while (have < want) {
      ssize_t got =
          ::pread(fd_, piece.data() + have, want - have, static_cast<off_t>(offset + have));
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        return false;
      have += static_cast<std::size_t>(got);
    }
    return want > 0 && sink.write(piece.data(), have);
  }

 private:
  static constexpr std::size_t kPieceSize = 256 * 1024;
  ServedFile(int fd, std::size_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::size_t size_;
};

// Sends `content`, but stops after `limit` bytes: then either closes the connection (the
// client sees a body cut short) or waits for the host to stop.
void ServeLimited(httplib::Response& response,
                  std::shared_ptr<ServedFile> content,
                  std::size_t limit,
                  bool stall) {
  response.set_content_provider(
      content->size(), "application/octet-stream",
      [content, limit, stall](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset >= limit) {
          if (stall)
            WaitUntilStopping();
          return false;
        }
        return content->SendPiece(offset,
                                  std::min({length, limit - offset, std::size_t{64 * 1024}}), sink);
      });
}

void ServeFile(httplib::Response& response, std::shared_ptr<ServedFile> content) {
  // An empty file is a complete empty answer (Content-Length: 0); a provider of no bytes would
  // leave the client waiting for a body that never comes.
  if (content->empty()) {
    response.set_content("", "application/octet-stream");
    return;
  }
  response.set_content_provider(
      content->size(), "application/octet-stream",
      [content](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return content->SendPiece(offset, length, sink);
      });
}

// Ends the request's connection without an answer, as a host that goes away does. The server
// library does not hand the socket to a handler, so it is found among the process's descriptors
// by the connection's two ports; shutting it down makes the library's own write fail quietly.
void CloseConnection(const httplib::Request& request) {
  for (int fd = 3; fd < 65536; ++fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      if (errno == EBADF && fd > 1024)
        break;
      continue;
    }
    if (!S_ISSOCK(info.st_mode))
      continue;
    sockaddr_in local{}, peer{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != request.local_port)
      continue;
    length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        ntohs(peer.sin_port) == request.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// A request through a proxy may name its resource in absolute form
// ("https://name:443/a/b", as some clients send even inside a CONNECT tunnel); HTTP/1.1 servers
// accept it as the same resource as "/a/b".
std::string OriginForm(const std::string& target) {
  std::size_t scheme_end = target.find("://");
  if (target.empty() || target.front() == '/' || scheme_end == std::string::npos)
    return target;
  std::size_t path_start = target.find('/', scheme_end + 3);
  return path_start == std::string::npos ? "/" : target.substr(path_start);
}

void Handle(const Options& options,
            Recorder& recorder,
            RuleBook& rules,
            const httplib::Request& sent,
            httplib::Response& response) {
  httplib::Request request = sent;
  request.path = OriginForm(sent.path);
  recorder.Record(request);
  auto content =
      SafePath(request.path) ? ServedFile::Open(options.root / request.path.substr(1)) : nullptr;
  auto rule = rules.Match(request.path);
  std::string action = rule ? rule->action : "";
  if (action == "hold-until") {
    // The answer waits until the named file exists, then is what it would be without the rule:
    // a test holds a request in flight while it acts on the client.
    WaitUntilFileOrStopping(rule->argument);
    action.clear();
  }
  if (action == "close") {
    CloseConnection(request);
    return;
  }
  if (action == "stall") {
    WaitUntilStopping();
    response.status = 503;
    return;
  }
  if (action == "redirect") {
    response.set_redirect(rule->argument);
    return;
  }
  if (action == "status") {
    response.status = std::atoi(rule->argument.c_str());
    if (content)
      ServeFile(response, content);
    else
      response.set_content(response.status == 404 ? kNotFoundPage : "", "text/html");
    return;
  }
  if (!content) {
    // A POST without a file behind it is an upload to the collection host: accepted.
    if (request.method == "POST") {
      response.set_content("", "text/plain");
      return;
    }
    response.status = 404;
    response.set_content(kNotFoundPage, "text/html");
    return;
  }
  if ((action == "close-after" || action == "stall-after") && !content->empty()) {
    ServeLimited(response, content, std::strtoull(rule->argument.c_str(), nullptr, 10),
                 action == "stall-after");
    return;
  }
  ServeFile(response, content);
}

void AddOptions(CLI::App& app, Options& options) {
  app.add_option("--root", options.root, "the folder served: /a/b is ROOT/a/b")
      ->required()
      ->check(CLI::ExistingDirectory);
  app.add_option("--tls-dir", options.tls_dir,
                 "where the host's CA and certificate are kept (made when missing)")
      ->required();
  app.add_option("--name", options.names, "a host name the certificate is for (repeatable)");
  app.add_option("--port", options.port, "the loopback port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", options.port_file, "a file to write the port to once listening");
  app.add_option("--rules", options.rules, "the rules file (read at every request)");
  app.add_option("--record", options.record, "a folder for a copy of every request");
  app.add_option("--proxy-port-file", options.proxy_port_file,
                 "also act as an HTTP proxy that tunnels CONNECT requests for any name to this "
                 "host; its port goes to this file");
}

// Empty when written (or not asked for), else what went wrong.
std::string WritePortFile(const std::filesystem::path& file, int port) {
  if (file.empty())
    return {};
  std::filesystem::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary);
    out << port << "\n";
    if (!out)
      return "cannot write the port file " + file.string() + " (" + std::strerror(errno) + ")";
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  if (error) {
    std::filesystem::remove(temporary, error);
    return "cannot write the port file " + file.string();
  }
  return {};
}

}  // namespace
}  // namespace glint::testhost

int main(int argc, char** argv) {
  using namespace glint::testhost;
  namespace cli = glint::tools::cli;
  Options options;
  CLI::App app{
      "An HTTPS host on loopback for tests and the demo: serves a folder, records "
      "every request and fails paths as its rules file says."};
  cli::Configure(app, "glint-testhost");
  AddOptions(app, options);
  if (auto code = cli::Parse(app, argc, argv))
    return *code;
  TlsFiles tls;
  std::string message;
  if (!PrepareTlsFiles(options.tls_dir, options.names, tls, message)) {
    return cli::Failure("glint-testhost", message);
  }
  std::error_code folder_error;
  if (!options.record.empty() &&
      !std::filesystem::create_directories(options.record, folder_error) && folder_error)
    return cli::Failure("glint-testhost",
                        "cannot create the record folder " + options.record.string());
  // Signals are taken by one thread with sigwait, so the server's threads never see them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  httplib::SSLServer server(tls.server_certificate.c_str(), tls.server_key.c_str());
  if (!server.is_valid())
    return cli::Failure("glint-testhost", "the TLS set-up failed");
  Recorder recorder(options.record);
  RuleBook rules(options.rules);
  auto handler = [&](const httplib::Request& request, httplib::Response& response) {
    Handle(options, recorder, rules, request, response);
  };
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  int port = options.port == 0
                 ? server.bind_to_any_port("127.0.0.1")
                 : (server.bind_to_port("127.0.0.1", options.port) ? options.port : -1);
  if (port <= 0)
    return cli::Failure(
        "glint-testhost",
        "cannot listen on 127.0.0.1:" + std::to_string(options.port) + " (in use, or not allowed)");
  // The proxy's port file is written first: the host's own port file tells that all is ready.
  ConnectTunnel tunnel(port);
  if (!options.proxy_port_file.empty()) {
    std::string problem;
    int proxy_port = tunnel.Listen(0, problem);
    if (proxy_port < 0)
      return cli::Failure("glint-testhost", problem);
    if (problem = WritePortFile(options.proxy_port_file, proxy_port); !problem.empty())
      return cli::Failure("glint-testhost", problem);
    tunnel.Start();
    std::cout << "proxy port " << proxy_port << std::endl;
  }
  if (std::string problem = WritePortFile(options.port_file, port); !problem.empty())
    return cli::Failure("glint-testhost", problem);
  std::cout << "port " << port << std::endl;
  std::thread stopper([&] {
    int received = 0;
    sigwait(&signals, &received);
    {
      std::lock_guard lock(g_stop_mutex);
      g_stopping = true;
    }
    g_stop_changed.notify_all();
    server.stop();
  });
  server.listen_after_bind();
  stopper.join();
  return 0;
}
