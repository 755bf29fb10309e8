// One HTTP exchange of a WinHTTP request, driven by libcurl's multi interface from the calling
// thread: each WinHTTP call runs the transfer just far enough for its own answer (request sent,
// headers in, some body bytes in), so the body is handed over as it arrives and at most about
// one megabyte is ever held.
#pragma once

#include <curl/curl.h>
#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/types.h"

namespace glint::winhttp {

struct Timeouts {
  int resolve = 0;  // 0 or -1: infinite
  int connect = 60000;
  int send = 30000;
  int receive = 30000;
};

struct TransferSetup {
  std::string url;
  std::string verb;
  std::string agent;
  std::vector<std::string> headers;
  std::string body;
  bool has_body = false;
  std::string proxy;         // empty: direct
  std::string proxy_bypass;  // comma separated
  std::string connect_to;    // "HOST:PORT:ADDRESS:PORT" from the host map, or empty
  std::string ca_file;       // empty: the host's bundle
  bool secure = false;
  Timeouts timeouts;
};

class Transfer {
 public:
  Transfer() = default;
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Each returns 0 or the WinHTTP error code of the failure; a failure is sticky.
  DWORD Send(const TransferSetup& setup);
  DWORD ReceiveHeaders();
  DWORD WaitForBody(DWORD& available);
  std::size_t Read(void* buffer, std::size_t size);
  // Up to `size` body bytes into `buffer`, waiting for the first as WaitForBody does. Buffered
  // bytes go first; when none are, the transfer writes straight into `buffer`, and only what
  // does not fit is kept for the next call.
  DWORD ReadBody(void* buffer, std::size_t size, std::size_t& got);

  long status_code() const { return status_code_; }

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static CURLcode OnSslContext(CURL* easy, void* ssl_context, void* self);
  bool ConfigureTrust(const TransferSetup& setup);
  bool Configure(const TransferSetup& setup);
  bool ConfigureVerb(const TransferSetup& setup);
  bool Connected();
  // Runs the transfer until `ready` holds or it ends; false when `timeout_ms` passed first.
  bool Drive(const std::function<bool()>& ready, int timeout_ms);
  void CollectResult();
  bool RequestSent();
  DWORD Fail(DWORD error);
  DWORD MappedResult() const;

  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* header_list_ = nullptr;
  curl_slist* connect_to_list_ = nullptr;
  X509_STORE* trust_store_ = nullptr;  // the machine's parsed bundle, or libcurl reads the file
  std::string body_;
  std::size_t body_size_ = 0;
  std::string buffer_;
  std::size_t offset_ = 0;
  // The caller's buffer while ReadBody waits with nothing buffered.
  char* direct_ = nullptr;
  std::size_t direct_size_ = 0;
  std::size_t direct_got_ = 0;
  bool paused_ = false;
  bool headers_done_ = false;
  bool finished_ = false;
  bool redirect_pending_ = false;
  bool saw_location_ = false;
  int redirects_ = 0;
  long status_code_ = 0;
  long current_code_ = 0;
  CURLcode result_ = CURLE_OK;
  DWORD error_ = 0;
  Timeouts timeouts_;
};

// WinHTTP's code for a failed libcurl transfer.
DWORD WinHttpErrorFor(CURLcode code, bool redirect_pending);

}  // namespace glint::winhttp
