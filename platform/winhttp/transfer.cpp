/*
 * Turns blocking calls into short runs of a libcurl transfer. Send sets up the handles and pushes
 * the request out, ReceiveHeaders waits for the answer's header block, and WaitForBody with Read,
 * or ReadBody alone, hands over the body; they are called in that order. Each wait goes through
 * Drive, which runs libcurl until a condition holds; the callbacks OnHeader and OnBody run inside
 * it and set the flags and buffers that those conditions test. Fail records an error in error_,
 * stops the transfer and makes the later receive steps return the same code.
 */
#include "platform/winhttp/transfer.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/win/errors.h"
#include "platform/winhttp/trust_cache.h"
#include "platform/winhttp/winhttp.h"

namespace glint::winhttp {
namespace {

// Above this many undelivered bytes the transfer is paused until the reader catches up.
constexpr std::size_t kBufferLimit = 1 << 20;
// Ten redirects are followed; an eleventh ends the transfer with CURLE_TOO_MANY_REDIRECTS,
// reported as ERROR_WINHTTP_REDIRECT_FAILED.
constexpr int kMaxRedirects = 10;

// Runs at the start of each Send; call_once makes threads that send their first requests together
// wait until the one initialisation is complete.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Both spellings of "no limit" must be caught before any arithmetic: a plain 0 would otherwise put
// the deadline in Drive at the present moment.
bool Infinite(int timeout_ms) {
  return timeout_ms == 0 || timeout_ms == -1;
}

// OnHeader asks this together with saw_location_, so a 304, or a 302 without a Location header,
// counts as the answer itself.
bool IsRedirectStatus(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

}  // namespace

// While a redirect has been seen and its target has not yet answered, a failure is put down to the
// redirect: CURLE_COULDNT_CONNECT then gives ERROR_WINHTTP_REDIRECT_FAILED instead of
// ERROR_WINHTTP_CANNOT_CONNECT. A time-out keeps its own code in both cases.
DWORD WinHttpErrorFor(CURLcode code, bool redirect_pending) {
  if (redirect_pending && code != CURLE_OPERATION_TIMEDOUT)
    return ERROR_WINHTTP_REDIRECT_FAILED;
  switch (code) {
    case CURLE_OK:
      return 0;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_WINHTTP_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_WINHTTP_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_WINHTTP_TIMEOUT;
    // These concern the verdict on the server's certificate; the next group covers a TLS channel
    // that could not be set up at all.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return ERROR_WINHTTP_SECURE_FAILURE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
      return ERROR_WINHTTP_SECURE_CHANNEL_ERROR;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      return ERROR_WINHTTP_CONNECTION_ERROR;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_WINHTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
      return ERROR_WINHTTP_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return ERROR_WINHTTP_UNRECOGNIZED_SCHEME;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_WINHTTP_INTERNAL_ERROR;
  }
}

// The order matters: the easy handle leaves the multi handle before either is cleaned up, and the
// lists go last because libcurl keeps pointers to them rather than copies. Members that were not
// set are null, which the free functions accept, so a Transfer that was not sent can be destroyed
// too.
Transfer::~Transfer() {
  if (multi_ != nullptr && easy_ != nullptr)
    curl_multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr)
    curl_easy_cleanup(easy_);
  if (multi_ != nullptr)
    curl_multi_cleanup(multi_);
  curl_slist_free_all(header_list_);
  curl_slist_free_all(connect_to_list_);
  X509_STORE_free(trust_store_);
}

// Needs easy_ to exist. libcurl copies the string options, so the setup may go away afterwards;
// lists and the request body are not copied and therefore live in members. One refused option
// makes the whole result false, which Send reports as ERROR_NOT_ENOUGH_MEMORY.
bool Transfer::Configure(const TransferSetup& s) {
  auto set = [this](CURLoption option, auto value) {
    return curl_easy_setopt(easy_, option, value) == CURLE_OK;
  };
  bool ok = set(CURLOPT_URL, s.url.c_str()) && set(CURLOPT_NOSIGNAL, 1L) &&
            set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)) &&
            set(CURLOPT_USERAGENT, s.agent.c_str()) && set(CURLOPT_FOLLOWLOCATION, 1L) &&
            set(CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects)) &&
            // WinHTTP's default redirect policy: anything but HTTPS to HTTP.
            set(CURLOPT_REDIR_PROTOCOLS_STR, s.secure ? "https" : "http,https") &&
            set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L) &&
            // An empty proxy also keeps the host's *_proxy variables out.
            set(CURLOPT_PROXY, s.proxy.c_str()) &&
            set(CURLOPT_HEADERFUNCTION, &Transfer::OnHeader) && set(CURLOPT_HEADERDATA, this) &&
            set(CURLOPT_WRITEFUNCTION, &Transfer::OnBody) && set(CURLOPT_WRITEDATA, this);
  if (ok && !s.proxy_bypass.empty())
    ok = set(CURLOPT_NOPROXY, s.proxy_bypass.c_str());
  ok = ok && ConfigureTrust(s);
  // libcurl counts name resolution and the TLS handshake in its connect time-out.
  long connect_ms = Infinite(s.timeouts.connect) ? LONG_MAX / 2 : s.timeouts.connect;
  // The two WinHTTP limits share libcurl's single one: resolve 5000 and connect 60000 give 65000
  // ms. With an infinite resolve time, as in the defaults, the connect limit stands alone at
  // 60000.
  if (!Infinite(s.timeouts.resolve) && !Infinite(s.timeouts.connect))
    connect_ms += s.timeouts.resolve;
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (ok && !s.connect_to.empty()) {
    connect_to_list_ = curl_slist_append(nullptr, s.connect_to.c_str());
    ok = connect_to_list_ != nullptr && set(CURLOPT_CONNECT_TO, connect_to_list_);
  }
  // WinHTTP sends no Accept header unless asked, no form content type and no Expect.
  for (const char* suppressed : {"Accept:", "Expect:", "Content-Type:"}) {
    // A name with nothing after the colon tells libcurl to leave out its own header of that name;
    // an "Accept: text/html" from the caller, added below, is still sent. On failure
    // curl_slist_append returns null and leaves the old list intact, so header_list_ is replaced
    // only on success and the destructor can still free it.
    if (curl_slist* list = curl_slist_append(header_list_, suppressed))
      header_list_ = list;
    else
      ok = false;
  }
  for (const auto& header : s.headers) {
    if (curl_slist* list = curl_slist_append(header_list_, header.c_str()))
      header_list_ = list;
    else
      ok = false;
  }
  ok = ok && set(CURLOPT_HTTPHEADER, header_list_);
  return ok && ConfigureVerb(s);
}

// The machine's own bundle is handed over parsed (shared by all requests); should it not parse,
// libcurl is given the file and fails the connection as it does for a bad bundle.
bool Transfer::ConfigureTrust(const TransferSetup& s) {
  if (s.ca_file.empty())
    return true;  // the host's bundle, as libcurl finds it
  auto set = [this](CURLoption option, auto value) {
    return curl_easy_setopt(easy_, option, value) == CURLE_OK;
  };
  trust_store_ = AcquireTrustStore(s.ca_file);
  // CAPATH is cleared on this path and the next, so that the host's certificate directory adds no
  // roots to the chosen bundle.
  if (trust_store_ == nullptr)
    return set(CURLOPT_CAINFO, s.ca_file.c_str()) && set(CURLOPT_CAPATH, nullptr);
  return set(CURLOPT_CAINFO, nullptr) && set(CURLOPT_CAPATH, nullptr) &&
         set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::OnSslContext) && set(CURLOPT_SSL_CTX_DATA, this);
}

// libcurl calls this while it prepares a TLS context, which can happen more than once in an
// exchange, for example after a redirect to another host. The set1 form takes a reference of its
// own, so freeing the context leaves the one held by trust_store_ for the destructor.
CURLcode Transfer::OnSslContext(CURL*, void* ssl_context, void* self) {
  auto* t = static_cast<Transfer*>(self);
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_context), t->trust_store_);
  return CURLE_OK;
}

// CURLOPT_POSTFIELDS stores just the pointer, so the body is first copied into body_, which must
// stay unchanged while the transfer runs. body_size_ is what RequestSent compares the upload count
// with.
bool Transfer::ConfigureVerb(const TransferSetup& s) {
  body_ = s.body;
  body_size_ = s.body.size();
  if (s.verb == "GET" && !s.has_body)
    return curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  // NOBODY is needed here: with HEAD given as a custom verb, libcurl would wait for the body that
  // the Content-Length header announces.
  if (s.verb == "HEAD")
    return curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L) == CURLE_OK;
  // The explicit size lets the body contain zero bytes; without it libcurl would measure the data
  // with strlen. Verbs other than POST take the same route with the method word exchanged, so a
  // DELETE without a body goes out with length 0.
  bool ok = curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(body_.size())) == CURLE_OK &&
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data()) == CURLE_OK;
  if (ok && s.verb != "POST")
    ok = curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, s.verb.c_str()) == CURLE_OK;
  return ok;
}

// Meant to be called once per object, since it creates the handles that the destructor frees. It
// returns when the request is out, without waiting for the answer.
DWORD Transfer::Send(const TransferSetup& setup) {
  GlobalInit();
  timeouts_ = setup.timeouts;
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  if (multi_ == nullptr || easy_ == nullptr || !Configure(setup))
    return Fail(ERROR_NOT_ENOUGH_MEMORY);
  if (curl_multi_add_handle(multi_, easy_) != CURLM_OK)
    return Fail(ERROR_WINHTTP_INTERNAL_ERROR);
  // Connecting (with name resolution and TLS) is bounded by libcurl's connect time-out; the
  // send time-out starts once the connection stands.
  Drive([this] { return Connected() || headers_done_; }, -1);
  if (!Connected() && !headers_done_ && finished_)
    return Fail(MappedResult());
  if (!Drive([this] { return RequestSent(); }, timeouts_.send))
    return Fail(ERROR_WINHTTP_TIMEOUT);
  // Drive also returns true when the transfer ends early, so the condition is tested again to tell
  // a sent request from a failed one.
  if (!RequestSent())
    return Fail(MappedResult());
  return 0;
}

// libcurl sets this time when name lookup, connection and TLS handshake are done and the transfer
// is about to start; until then it reads 0.
bool Transfer::Connected() {
  curl_off_t pretransfer = 0;
  return curl_easy_getinfo(easy_, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
         pretransfer > 0;
}

// The request counts as sent once the whole body went out, or once the server has answered
// (a server may answer before it read everything).
bool Transfer::RequestSent() {
  if (headers_done_ || current_code_ != 0)
    return true;
  if (finished_)
    return result_ == CURLE_OK;
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  // An empty body counts as sent as soon as the connection stands; with 5000 bytes to send and
  // 3000 uploaded, Drive goes on.
  return Connected() && static_cast<std::size_t>(uploaded) >= body_size_;
}

// If the headers already came in during Send, Drive finds its condition met and returns without
// touching the network.
DWORD Transfer::ReceiveHeaders() {
  if (error_ != 0)
    return error_;
  if (!Drive([this] { return headers_done_; }, timeouts_.receive))
    return Fail(ERROR_WINHTTP_TIMEOUT);
  if (!headers_done_)
    return Fail(MappedResult());
  return 0;
}

// Success with available at 0 means the end of the body. Bytes already buffered are reported at
// once, without running the transfer.
DWORD Transfer::WaitForBody(DWORD& available) {
  available = 0;
  if (error_ != 0)
    return error_;
  if (offset_ == buffer_.size() && !finished_) {
    if (paused_) {
      // Cleared before the call because curl_easy_pause can run OnBody at once, and that may set
      // the flag again.
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
    if (!Drive([this] { return offset_ < buffer_.size(); }, timeouts_.receive))
      return Fail(ERROR_WINHTTP_TIMEOUT);
  }
  std::size_t left = buffer_.size() - offset_;
  // Bytes that came in before a failure are still handed out; the error shows once the buffer is
  // empty.
  if (left == 0 && finished_ && result_ != CURLE_OK)
    return Fail(MappedResult());
  available = static_cast<DWORD>(std::min<std::size_t>(left, UINT32_MAX));
  return 0;
}

// Takes what is buffered and does not wait, so it returns 0 on an empty buffer. The buffer starts
// afresh once drained, which keeps consumed bytes from piling up in front of new ones.
std::size_t Transfer::Read(void* buffer, std::size_t size) {
  std::size_t n = std::min(size, buffer_.size() - offset_);
  std::memcpy(buffer, buffer_.data() + offset_, n);
  offset_ += n;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return n;
}

DWORD Transfer::ReadBody(void* buffer, std::size_t size, std::size_t& got) {
  got = 0;
  if (error_ != 0 || offset_ < buffer_.size() || finished_ || size == 0) {
    DWORD available = 0;
    if (DWORD error = WaitForBody(available))
      return error;
    got = Read(buffer, size);
    return 0;
  }
  // From here until direct_ is reset, OnBody writes into the caller's memory. The reset below must
  // come before any return, or a later callback would write to a buffer the caller may have freed.
  direct_ = static_cast<char*>(buffer);
  direct_size_ = size;
  direct_got_ = 0;
  if (paused_) {
    paused_ = false;
    curl_easy_pause(easy_, CURLPAUSE_CONT);  // may hand over the held bytes at once
  }
  if (direct_got_ < direct_size_ && !finished_) {
    // Whatever else has arrived by now also goes straight in, without waiting for more.
    int running = 0;
    curl_multi_perform(multi_, &running);
    CollectResult();
  }
  bool in_time = direct_got_ > 0 || Drive([this] { return direct_got_ > 0; }, timeouts_.receive);
  got = direct_got_;
  direct_ = nullptr;
  if (!in_time)
    return Fail(ERROR_WINHTTP_TIMEOUT);
  // An error is reported only if this call has no bytes to give; otherwise the bytes are returned
  // and the next call reports it. A good end without bytes returns 0 with got at 0.
  if (got == 0 && offset_ == buffer_.size() && finished_ && result_ != CURLE_OK)
    return Fail(MappedResult());
  if (got == 0)
    got = Read(buffer, size);
  return 0;
}

// Callers must test their condition again after true, since the end of the transfer gives true as
// well. The limit covers this one call as a whole and does not start again when data arrives.
bool Transfer::Drive(const std::function<bool()>& ready, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const bool forever = Infinite(timeout_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(forever ? 0 : timeout_ms);
  while (!ready() && !finished_) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    CollectResult();
    if (ready() || finished_)
      break;
    int wait_ms = 1000;
    if (!forever) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0)
        return false;
      // Waits are cut into slices of at most a second: with 5000 ms left it polls for up to 1000,
      // with 200 left for up to 200. Activity on the socket ends the poll sooner.
      wait_ms = static_cast<int>(std::min<long long>(left, wait_ms));
    }
    curl_multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
  }
  return true;
}

void Transfer::CollectResult() {
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE)
      continue;
    finished_ = true;
    result_ = message->data.result;
    // A transfer can end well without OnHeader having marked the headers as done; libcurl's own
    // record then supplies the status, so that ReceiveHeaders succeeds.
    if (result_ == CURLE_OK && !headers_done_) {
      headers_done_ = true;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_code_);
    }
  }
}

// Callers are already on a failure path, and 0 would read as success, so a CURLE_OK result becomes
// an internal error.
DWORD Transfer::MappedResult() const {
  DWORD error = WinHttpErrorFor(result_, redirect_pending_);
  return error == 0 ? ERROR_WINHTTP_INTERNAL_ERROR : error;
}

// Setting finished_ keeps Drive from running the detached handle again, and the non-OK result
// keeps the cut-off body from looking complete.
DWORD Transfer::Fail(DWORD error) {
  error_ = error;
  if (multi_ != nullptr && easy_ != nullptr && !finished_) {
    curl_multi_remove_handle(multi_, easy_);
    finished_ = true;
    result_ = CURLE_ABORTED_BY_CALLBACK;
  }
  return error;
}

// libcurl passes one complete header line per call, for interim answers and redirects too. A 302
// with a Location followed by a 200 sets redirect_pending_ at the first blank line, clears it at
// the next "HTTP/" line and ends with status_code_ 200. Returning less than the given length would
// abort the transfer.
std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    t->saw_location_ = false;
    t->redirect_pending_ = false;
    t->current_code_ = 0;
    auto space = line.find(' ');
    // "HTTP/1.1 404 Not Found" yields "404"; the copy gives strtol the terminating zero that a
    // view lacks.
    if (space != std::string_view::npos)
      t->current_code_ = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l') &&
             std::equal(line.begin(), line.begin() + 9,
                        "location:", [](char a, char b) { return std::tolower(a) == b; })) {
    t->saw_location_ = true;
  } else if (line == "\r\n" || line == "\n") {
    if (t->current_code_ >= 100 && t->current_code_ < 200)
      return length;  // an interim answer; the real one follows
    if (IsRedirectStatus(t->current_code_) && t->saw_location_) {
      t->redirect_pending_ = true;
      ++t->redirects_;
      return length;
    }
    t->headers_done_ = true;
    t->status_code_ = t->current_code_;
  }
  return length;
}

// Returning CURL_WRITEFUNC_PAUSE takes none of the bytes: libcurl keeps them and delivers them
// again after the transfer is resumed.
std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto* t = static_cast<Transfer*>(self);
  std::size_t length = size * count;
  if (t->redirect_pending_)
    return length;  // the body of a redirect is not the caller's
  if (t->direct_ != nullptr && t->direct_got_ == t->direct_size_) {
    // The reader's buffer is full: the transfer holds the rest until the next read, which then
    // takes it straight into its own buffer too, rather than copying it in here.
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->direct_ != nullptr && t->offset_ == t->buffer_.size()) {
    // A reader waits with nothing buffered: its buffer takes the bytes, only the rest is kept.
    std::size_t n = std::min(length, t->direct_size_ - t->direct_got_);
    std::memcpy(t->direct_ + t->direct_got_, data, n);
    t->direct_got_ += n;
    // With 16384 bytes arriving and room for 4096, the reader gets 4096 and the other 12288 wait
    // in buffer_ for the next call.
    if (n < length) {
      t->buffer_.clear();
      t->offset_ = 0;
      t->buffer_.append(data + n, length - n);
    }
    return length;
  }
  // The test comes before the append, so the buffer can pass the limit by one delivery.
  // WaitForBody or ReadBody resumes the transfer once the buffer is drained.
  if (t->buffer_.size() - t->offset_ >= kBufferLimit) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (t->offset_ > 0 && t->offset_ == t->buffer_.size()) {
    t->buffer_.clear();
    t->offset_ = 0;
  }
  t->buffer_.append(data, length);
  return length;
}

}  // namespace glint::winhttp
