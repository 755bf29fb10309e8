// The collection listener: the threshold file and the report endpoint. Nothing about the client
// is kept: no address, no header, only what the document itself carries, and the day it came.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <chrono>
#include <filesystem>

#include "tools/collector/http_listener.h"
#include "tools/collector/report_parser.h"

namespace glint::collector {
namespace {

// A document's body must arrive whole within this time, however slowly its bytes trickle in.
constexpr auto kBodyDeadline = std::chrono::seconds(10);

enum class BodyRead { kWhole, kTooLarge, kTooSlow, kBroken };

BodyRead ReadBody(const httplib::ContentReader& reader, std::string& body) {
  auto deadline = std::chrono::steady_clock::now() + kBodyDeadline;
  BodyRead outcome = BodyRead::kWhole;
  bool read = reader([&](const char* data, std::size_t length) {
    if (body.size() + length > kMaxReportBody) {
      outcome = BodyRead::kTooLarge;
      return false;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      outcome = BodyRead::kTooSlow;
      return false;
    }
    body.append(data, length);
    return true;
  });
  if (!read && outcome == BodyRead::kWhole)
    outcome = BodyRead::kBroken;
  return outcome;
}

int Port(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

bool AnnouncedTooLarge(const httplib::Request& request) {
  std::string text = request.get_header_value("Content-Length");
  std::size_t length = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  return !text.empty() && (error != std::errc() || length > kMaxReportBody);
}

// Ends the request's connection once a refusal has been written. Without it the library goes on
// draining the rest of a refused body, and a sender that trickles a byte now and then would hold
// a worker for as long as it likes. The library does not hand a handler its socket, so it is found
// among the process's sockets by the connection's two ports.
void CloseConnection(const httplib::Request& request) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_storage local{}, peer{};
    socklen_t length = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        Port(local) != request.local_port)
      continue;
    length = sizeof(peer);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        Port(peer) == request.remote_port) {
      ::shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

void Refuse(httplib::Response& response, int status, const std::string& reason) {
  response.status = status;
  response.set_header("Connection", "close");
  response.set_content(reason + "\n", "text/plain");
}

class Collection {
 public:
  Collection(const CollectionSettings& settings, ReportWriter& writer)
      : settings_(settings), writer_(writer) {}

  bool Admitted(const httplib::Request& request, httplib::Response& response) const {
    bool behind_proxy = settings_.certificate.empty();
    if (behind_proxy && request.get_header_value(kForwardedProtoHeader) != "https") {
      Refuse(response, 403, "HTTPS only");
      return false;
    }
    return true;
  }

  void Threshold(const httplib::Request& request, httplib::Response& response) const {
    if (!Admitted(request, response))
      return;
    response.set_content("ThresholdValue=" + std::to_string(settings_.threshold) + "\r\n",
                         "text/plain");
  }

  void Report(const httplib::Request& request,
              httplib::Response& response,
              const httplib::ContentReader& reader) const {
    if (!Admitted(request, response))
      return;
    std::string day = TodayUtc();
    // An announced length over the cap is refused before a byte of the body is read.
    if (AnnouncedTooLarge(request)) {
      writer_.CountRejected(day);
      return Refuse(response, 413, "document too large");
    }
    std::string body;
    switch (ReadBody(reader, body)) {
      case BodyRead::kTooLarge:
        writer_.CountRejected(day);
        return Refuse(response, 413, "document too large");
      case BodyRead::kTooSlow:
        writer_.CountRejected(day);
        return Refuse(response, 408, "document too slow");
      case BodyRead::kBroken:
        writer_.CountRejected(day);
        return Refuse(response, 400, "body cut short or malformed");
      case BodyRead::kWhole:
        break;
    }
    Received received;
    received.day = day;
    ParseOutcome outcome = ParseReport(body, received.report);
    if (!outcome.ok) {
      writer_.CountRejected(day);
      return Refuse(response, 400, "not a report document: " + outcome.reason);
    }
    if (!writer_.Store(std::move(received)))
      return Refuse(response, 503, "not stored, try again later");
    response.set_content("", "text/plain");
  }

 private:
  CollectionSettings settings_;
  ReportWriter& writer_;
};

}  // namespace

std::unique_ptr<Listener> StartCollection(const CollectionSettings& settings,
                                          ReportWriter& writer,
                                          std::string& error) {
  std::unique_ptr<httplib::Server> server;
  if (settings.certificate.empty())
    server = std::make_unique<httplib::Server>();
  else
    server =
        std::make_unique<httplib::SSLServer>(settings.certificate.c_str(), settings.key.c_str());
  auto collection = std::make_shared<Collection>(settings, writer);
  server->set_payload_max_length(kMaxReportBody);
  // Routes are regular expressions: the file name's dot is taken literally.
  server->Get("/pub/glintplayer/gpfeedbackservicefiles/thresholdfile\\.txt",
              [collection](const httplib::Request& request, httplib::Response& response) {
                collection->Threshold(request, response);
              });
  server->Post(kReportPath,
               [collection](const httplib::Request& request, httplib::Response& response,
                            const httplib::ContentReader& reader) {
                 collection->Report(request, response, reader);
               });
  // Called on the worker once the answer is written; it records nothing.
  server->set_logger([](const httplib::Request& request, const httplib::Response& response) {
    if (response.get_header_value("Connection") == "close")
      CloseConnection(request);
  });
  auto listener = std::make_unique<HttpListener>(std::move(server));
  if (!listener->Start(settings.address, settings.port, settings.threads, error))
    return nullptr;
  return listener;
}

}  // namespace glint::collector
