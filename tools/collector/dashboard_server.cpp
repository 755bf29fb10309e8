// The dashboard listener: the page, and each table as CSV or JSON, for a range of days.
#include <openssl/crypto.h>

#include <mutex>

#include "tools/collector/dashboard_page.h"
#include "tools/collector/http_listener.h"

namespace glint::collector {
namespace {

// The default range: the last 30 days, today included.
constexpr int kDefaultDays = 30;

// Takes only the ten-character form: strptime alone would accept 2024-1-5 and would stop without
// complaint before trailing text, so both the length and the end of the parse are checked.
bool IsDay(const std::string& text) {
  std::tm parts{};
  const char* end = text.size() == 10 ? strptime(text.c_str(), "%Y-%m-%d", &parts) : nullptr;
  return end != nullptr && *end == '\0';
}

// Answers the three routes. One object is shared by the handlers on all worker threads: the
// settings are only read, and the database is used only under the mutex. A request passes the
// token check, the range of days and the read; then Answer picks the format for the tables made
// from it.
class DashboardService {
 public:
  DashboardService(const DashboardSettings& settings, std::unique_ptr<ReportDatabase> database)
      : settings_(settings), database_(std::move(database)) {}

  void Serve(const httplib::Request& request,
             httplib::Response& response,
             const std::string& kind) {
    // No script, no outside resource: a text that got past escaping still could not run.
    response.set_header("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_header("Cache-Control", "no-store");
    // Comes after the headers, so refusals carry them too, and before the parameters and the
    // database are looked at.
    if (!Authorized(request)) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Bearer");
      response.set_content("a bearer token is required\n", "text/plain");
      return;
    }
    std::string to = request.has_param("to") ? request.get_param_value("to") : TodayUtc();
    // Counted back from the end asked for, not from today: to=2024-03-30 alone gives
    // from=2024-03-01, which is 30 days with both ends.
    std::string from = request.has_param("from") ? request.get_param_value("from")
                                                 : DaysBefore(to, kDefaultDays - 1);
    if (!IsDay(from) || !IsDay(to)) {
      response.status = 400;
      response.set_content("from and to are days: YYYY-MM-DD\n", "text/plain");
      return;
    }
    // Filled under the lock but declared outside its block, so other requests can read the
    // database while this one renders.
    Summary summary;
    {
      std::lock_guard lock(mutex_);  // one connection, one query at a time
      if (!database_->Read(from, to, settings_.log_texts, summary)) {
        response.status = 503;
        response.set_content("the database cannot be read\n", "text/plain");
        return;
      }
    }
    Dashboard dashboard = MakeDashboard(summary, from, to);
    Answer(request, response, kind, dashboard);
  }

 private:
  bool Authorized(const httplib::Request& request) const {
    if (settings_.token.empty())
      return true;
    std::string expected = "Bearer " + settings_.token;
    std::string given = request.get_header_value("Authorization");
    // CRYPTO_memcmp needs equal lengths, so the sizes are compared first. Its time does not depend
    // on where the bytes differ, unlike that of ==.
    return given.size() == expected.size() &&
           CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
  }

  static void Answer(const httplib::Request& request,
                     httplib::Response& response,
                     const std::string& kind,
                     const Dashboard& dashboard) {
    // Points into dashboard, which Serve holds until Answer returns. It stays null when no table
    // is named: JSON then covers everything and CSV is refused with 400. The page ignores it,
    // though an unknown name gives 404 for every kind.
    const DashboardTable* table = nullptr;
    if (request.has_param("table")) {
      table = dashboard.Find(request.get_param_value("table"));
      if (table == nullptr) {
        response.status = 404;
        response.set_content("no such table\n", "text/plain");
        return;
      }
    }
    if (kind == "page") {
      response.set_content(RenderPage(dashboard), "text/html; charset=utf-8");
    } else if (kind == "json") {
      response.set_content(RenderJson(dashboard, table), "application/json");
    } else if (table == nullptr) {
      response.status = 400;
      response.set_content("name a table: ?table=ID\n", "text/plain");
    } else {
      response.set_header("Content-Disposition",
                          "attachment; filename=\"glint-" + table->id + ".csv\"");
      response.set_content(RenderCsv(*table), "text/csv; charset=utf-8");
    }
  }

  DashboardSettings settings_;
  std::mutex mutex_;
  std::unique_ptr<ReportDatabase> database_;
};

}  // namespace

std::unique_ptr<Listener> StartDashboard(const DashboardSettings& settings,
                                         std::unique_ptr<ReportDatabase> database,
                                         std::string& error) {
  // Without a token Authorized lets every request in, so only a loopback address may go without
  // one.
  if (settings.token.empty() && !IsLoopbackAddress(settings.address)) {
    error = "a dashboard bound to " + settings.address + " needs a bearer token";
    return nullptr;
  }
  // Each handler below holds a share, so the service and its database live as long as the server
  // keeps the handlers.
  auto service = std::make_shared<DashboardService>(settings, std::move(database));
  auto server = std::make_unique<httplib::Server>();
  server->set_payload_max_length(4096);  // its requests carry no body worth the name
  for (const auto& [path, kind] : {std::pair<const char*, const char*>{"/", "page"},
                                   {"/export\\.csv", "csv"},
                                   {"/export\\.json", "json"}}) {
    std::string what = kind;
    server->Get(path,
                [service, what](const httplib::Request& request, httplib::Response& response) {
                  service->Serve(request, response, what);
                });
  }
  auto listener = std::make_unique<HttpListener>(std::move(server));
  // Four threads can render at once, but their database reads still take turns on the service's
  // mutex.
  if (!listener->Start(settings.address, settings.port, 4, error))
    return nullptr;
  return listener;
}

}  // namespace glint::collector
