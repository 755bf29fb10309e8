// Documents per second stored by glint-collector (SQLite, the embedded default) over HTTPS on
// loopback, with keep-alive and with a new TLS connection per document, beside nginx answering
// 200 to the same POSTs: the TLS and HTTP stack's limit on this machine. Eight client threads
// post at once, as many feedback services would. The collector's peak resident memory is
// reported after each run ("peak_kib"); it stays flat as the stored documents grow.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/collector/child_process.h"
#include "tools/testhost/tls_identity.h"

namespace {

// A report document of the usual size: the first hit of an entry, with a few log texts.
std::string Document(int n) {
  std::string list = "3|17|25|40|41|88|CS3|GLM10";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><request><sc_Xml_Ver>1.0</sc_Xml_Ver>"
         "<reportSuiteID>aitesselglintwispprod</reportSuiteID><visitorID>"
         "0f1e2d3c-4b5a-4978-8a6b-5c4d3e2f1a0b</visitorID><contextData><glintplayer.OS>"
         "Windows 10</glintplayer.OS><glintplayer.OSType>x86_64</glintplayer.OSType>"
         "<glintplayer.glintVersion>32,0,0," +
         std::to_string(100 + n % 7) +
         "</glintplayer.glintVersion><glintplayer.renderMode>direct</glintplayer.renderMode>"
         "<glintplayer.list>" +
         list +
         "</glintplayer.list><glintplayer.logs>Render fallback "
         "on the second screen|Decoder buffer reset " +
         std::to_string(n % 50) +
         "</glintplayer.logs></contextData><events>event1=" + std::to_string(1 + n % 9) +
         ",event2=2</events><userAgent>Mozilla/5.0 (Windows NT 10.0; Win64; x64) "
         "Chrome/119.0</userAgent><linkType>o</linkType><linkName>Prototype</linkName></request>";
}

bool WaitFor(const std::filesystem::path& file) {
  for (int i = 0; i < 200 && !std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // start-up poll, not a timing
  return std::filesystem::exists(file);
}

// The collector and nginx, started once for the whole run.
class Servers {
 public:
  Servers() {
    std::string pattern = (std::filesystem::temp_directory_path() / "glint-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      std::abort();
    folder_ = pattern;
    std::string message;
    if (!glint::testhost::PrepareTlsFiles(folder_ / "tls", {"localhost"}, tls_, message))
      std::abort();
    StartCollector();
    StartNginx();
  }
  ~Servers() {
    for (pid_t pid : {collector_, nginx_}) {
      if (pid > 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  int collector_port() const { return collector_port_; }
  int nginx_port() const { return nginx_port_; }
  long CollectorPeakKib() const {
    std::ifstream in("/proc/" + std::to_string(collector_) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmHWM:"))
        return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
  }

 private:
  void StartCollector() {
    collector_ = glint::testing::SpawnLogged(
        {std::string(GLINT_BIN_DIR) + "/glint-collector", "--database",
         "sqlite:" + (folder_ / "bench.db").string(), "--cert", tls_.server_certificate.string(),
         "--key", tls_.server_key.string(), "--port", "0", "--port-file",
         (folder_ / "port").string(), "--dashboard-port", "0"},
        folder_ / "collector.log");
    if (!WaitFor(folder_ / "port"))
      std::abort();
    collector_port_ = std::atoi(glint::testing::ReadWholeFile(folder_ / "port").c_str());
  }

  // nginx in the foreground as one process, everything in the folder; absent: not measured.
  void StartNginx() {
    if (!std::filesystem::exists("/usr/sbin/nginx"))
      return;
    nginx_port_ = 20000 + ::getpid() % 20000;
    std::filesystem::create_directories(folder_ / "nginx");
    std::ofstream(folder_ / "nginx.conf")
        << "daemon off; master_process off; worker_processes 1; pid " << (folder_ / "nginx.pid")
        << "; error_log " << (folder_ / "nginx" / "error.log") << ";\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; client_body_temp_path " << (folder_ / "nginx") << ";\n"
        << "  client_max_body_size 2m; client_body_buffer_size 1m; keepalive_requests 100000;\n"
        << "  server { listen 127.0.0.1:" << nginx_port_ << " ssl;\n"
        << "    ssl_certificate " << tls_.server_certificate << "; ssl_certificate_key "
        << tls_.server_key << ";\n"
        << "    location / { return 200; } } }\n";
    nginx_ = glint::testing::SpawnLogged({"/usr/sbin/nginx", "-p", (folder_ / "nginx").string(),
                                          "-c", (folder_ / "nginx.conf").string()},
                                         folder_ / "nginx.log");
    for (int i = 0; i < 100; ++i) {
      httplib::SSLClient probe("127.0.0.1", nginx_port_);
      probe.enable_server_certificate_verification(false);
      if (probe.Get("/"))
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // start-up poll
    }
    nginx_port_ = 0;
  }

  std::filesystem::path folder_;
  glint::testhost::TlsFiles tls_;
  pid_t collector_ = -1, nginx_ = -1;
  int collector_port_ = 0, nginx_port_ = 0;
};

Servers& TheServers() {
  static Servers servers;
  return servers;
}

// state.range(0): 0 the collector, 1 nginx; state.range(1): 1 keep-alive, 0 a new connection each.
void BM_PostReports(benchmark::State& state) {
  Servers& servers = TheServers();
  int port = state.range(0) == 0 ? servers.collector_port() : servers.nginx_port();
  if (port == 0) {
    state.SkipWithError("nginx is not installed (Debian package nginx-light)");
    return;
  }
  bool keep_alive = state.range(1) == 1;
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->enable_server_certificate_verification(false);
  client->set_keep_alive(keep_alive);
  int n = static_cast<int>(state.thread_index()) * 1000000;
  for (auto _ : state) {
    auto result = client->Post("/b/ss//6", Document(n++), "text/xml; charset=utf-8");
    if (!result || result->status != 200) {
      state.SkipWithError("a POST was not answered 200");
      break;
    }
    if (!keep_alive) {
      client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
      client->enable_server_certificate_verification(false);
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0 && state.range(0) == 0)
    state.counters["peak_kib"] = static_cast<double>(servers.CollectorPeakKib());
}
BENCHMARK(BM_PostReports)
    ->ArgNames({"nginx", "keepalive"})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Threads(8)
    ->UseRealTime()
    ->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
