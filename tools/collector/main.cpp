// glint-collector: the receiving side of feedback. It answers the threshold file that sets how
// many machines take part, takes report documents, stores them in SQLite or PostgreSQL and shows
// what arrived on a dashboard.
//
//   glint-collector --database CONN (--cert PEM --key PEM | --plain-http) [--threshold N]
//                   [--address A] [--port N] [--port-file F] [--threads N]
//                   [--dashboard-address A] [--dashboard-port N] [--dashboard-port-file F]
//                   [--dashboard-token-file F] [--log-texts N]
//
// It runs until SIGTERM or SIGINT, and stores every document it answered 200 before it ends.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tools/cli/cli.h"
#include "tools/collector/collector_servers.h"
#include "tools/collector/schema.h"

namespace glint::collector {
namespace {

namespace cli = glint::tools::cli;

constexpr const char* kTool = "glint-collector";

struct Options {
  std::string database;
  CollectionSettings collection;
  DashboardSettings dashboard;
  bool plain_http = false;
  std::filesystem::path port_file, dashboard_port_file, token_file;
};

void AddOptions(CLI::App& app, Options& o) {
  app.add_option("--database", o.database,
                 "sqlite:PATH (or a path), or a PostgreSQL connection string (postgresql://...)")
      ->required();
  app.add_option("--cert", o.collection.certificate, "the HTTPS certificate chain (PEM)")
      ->check(cli::ReadableFile());
  app.add_option("--key", o.collection.key, "the HTTPS private key (PEM)")
      ->check(cli::ReadableFile());
  app.add_flag("--plain-http", o.plain_http,
               "plain HTTP behind a TLS-terminating proxy that sets X-Forwarded-Proto: https");
  app.add_option("--threshold", o.collection.threshold, "the threshold file's value")
      ->check(CLI::Range(0, 10000));
  app.add_option("--address", o.collection.address, "where the collection listener binds");
  app.add_option("--port", o.collection.port, "its port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--port-file", o.port_file, "a file to write its port to once listening");
  app.add_option("--threads", o.collection.threads, "connections served at once")
      ->check(CLI::Range(1, 1024));
  app.add_option("--dashboard-address", o.dashboard.address, "where the dashboard binds");
  app.add_option("--dashboard-port", o.dashboard.port, "its port; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--dashboard-port-file", o.dashboard_port_file, "a file to write its port to");
  app.add_option("--dashboard-token-file", o.token_file,
                 "a file holding the bearer token the dashboard requires (needed off loopback)")
      ->check(cli::ReadableFile());
  app.add_option("--log-texts", o.dashboard.log_texts, "log texts the dashboard lists")
      ->check(CLI::Range(1, 10000));
}

// Written whole under a temporary name and renamed, so a reader never sees half a number.
bool WritePortFile(const std::filesystem::path& file, int port) {
  if (file.empty())
    return true;
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << port << "\n";
    if (!out.flush())
      return false;
  }
  std::error_code error;
  std::filesystem::rename(temporary, file, error);
  return !error;
}

bool ReadToken(const std::filesystem::path& file, std::string& token) {
  std::ifstream in(file);
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' '))
    token.pop_back();
  return !token.empty();
}

std::unique_ptr<ReportDatabase> Connect(const std::string& connection, std::string& error) {
  auto db = OpenDatabase(connection, error);
  return db ? std::make_unique<ReportDatabase>(std::move(db)) : nullptr;
}

int Run(Options& o) {
  if (o.plain_http == !o.collection.certificate.empty() ||
      o.collection.certificate.empty() != o.collection.key.empty())
    return cli::UsageError(kTool, "give --cert and --key, or --plain-http");
  if (!o.token_file.empty() && !ReadToken(o.token_file, o.dashboard.token))
    return cli::Failure(kTool, "the token file " + o.token_file.string() + " is empty");
  if (o.dashboard.token.empty() && !IsLoopbackAddress(o.dashboard.address))
    return cli::Failure(kTool, "dashboard: a dashboard bound to " + o.dashboard.address +
                                   " needs a bearer token (--dashboard-token-file)");
  std::string error;
  auto schema = OpenDatabase(o.database, error);
  if (!schema || !Migrate(*schema, error))
    return cli::Failure(kTool, "database " + DatabaseKind(o.database) + ": " + error);
  schema.reset();
  auto writer_db = Connect(o.database, error);
  auto reader_db = writer_db ? Connect(o.database, error) : nullptr;
  if (!reader_db)
    return cli::Failure(kTool, "database " + DatabaseKind(o.database) + ": " + error);
  ReportWriter writer(std::move(writer_db));
  auto collection = StartCollection(o.collection, writer, error);
  if (!collection)
    return cli::Failure(kTool, "collection listener: " + error);
  auto dashboard = StartDashboard(o.dashboard, std::move(reader_db), error);
  if (!dashboard)
    return cli::Failure(kTool, "dashboard: " + error);
  if (!WritePortFile(o.port_file, collection->port()) ||
      !WritePortFile(o.dashboard_port_file, dashboard->port()))
    return cli::Failure(kTool, "cannot write the port files");
  std::cout << "collection port " << collection->port() << "\ndashboard http://"
            << o.dashboard.address << ":" << dashboard->port() << "/" << std::endl;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  int received = 0;
  sigwait(&signals, &received);
  // The listeners stop first, then the writer stores what is queued.
  collection.reset();
  dashboard.reset();
  return 0;
}

}  // namespace
}  // namespace glint::collector

int main(int argc, char** argv) {
  using namespace glint::collector;
  // Signals are taken by sigwait on the main thread; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away is a failed write, not the end
  CLI::App app;
  glint::tools::cli::Configure(app, kTool);
  Options options;
  AddOptions(app, options);
  if (auto exit_code = glint::tools::cli::Parse(app, argc, argv))
    return *exit_code;
  return Run(options);
}
