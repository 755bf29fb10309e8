// The collector's two listeners. The collection listener is what feedback services reach: the
// threshold file and the report endpoint, over HTTPS (or plain HTTP behind a TLS-terminating
// proxy). The dashboard listener is for people, on loopback unless told otherwise.
#pragma once

#include <memory>
#include <string>

#include "tools/collector/report_database.h"
#include "tools/collector/report_writer.h"

namespace glint::collector {

inline constexpr const char* kThresholdPath =
    "/pub/glintplayer/gpfeedbackservicefiles/thresholdfile.txt";
inline constexpr const char* kReportPath = "/b/ss//6";
// Behind a proxy that ends TLS, the scheme the client used comes in this header; a request
// without "https" in it did not come through the proxy and is refused.
inline constexpr const char* kForwardedProtoHeader = "X-Forwarded-Proto";

struct CollectionSettings {
  std::string address = "127.0.0.1";
  int port = 443;
  std::string certificate, key;  // PEM files; both empty: plain HTTP behind a proxy
  int threshold = 10000;         // the sampling dial, 0 to 10000
  // Connections served at once. Threads are cheap and an idle or slow connection holds one for
  // up to its time-out, so there are many.
  int threads = 64;
};

struct DashboardSettings {
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string token;  // required from clients when not empty
  std::size_t log_texts = 50;
};

// A listener running on its own thread until the object is destroyed.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual int port() const = 0;
};

// nullptr (with `error`) when the listener cannot be set up or bound.
[[nodiscard]] std::unique_ptr<Listener> StartCollection(const CollectionSettings& settings,
                                                        ReportWriter& writer,
                                                        std::string& error);
[[nodiscard]] std::unique_ptr<Listener> StartDashboard(const DashboardSettings& settings,
                                                       std::unique_ptr<ReportDatabase> database,
                                                       std::string& error);

// Today's date in UTC, "YYYY-MM-DD", and `days` before a date of that form.
std::string TodayUtc();
std::string DaysBefore(const std::string& day, int days);
bool IsLoopbackAddress(const std::string& address);

}  // namespace glint::collector
