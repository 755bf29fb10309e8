/*
 * Sends one HTTPS request at a time through WinHTTP and collects the reply as text. Request opens
 * the session and connection, Send opens the request and waits for the response headers, and
 * ReadBody appends the body to response_. The three handles, the status and the response are
 * members shared by these steps, so one object cannot serve two requests at the same time. Each
 * return from Request closes the handles, which leaves the object ready for another call.
 */
#include "feedback/runtime/feedback_https_client.h"

#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "common/api_text.h"
#include "feedback/runtime/feedback_paths.h"
#include "platform/windows.h"

namespace {

// Call this directly after the failing function, since any later API call may replace the last
// error.
void PrintWinCode() {
  std::printf("Feedback Service HTTPS Client Error. Win Code: %lu\n",
              static_cast<unsigned long>(GetLastError()));
  std::fflush(stdout);
}

void Print(const char* message) {
  std::printf("%s\n", message);
  std::fflush(stdout);
}

}  // namespace

FeedbackHttpsClient::FeedbackHttpsClient(const std::string& host, const std::string& path) {
  if (!Utf8ToWide(host, host_) || !Utf8ToWide(path, path_))
    throw std::runtime_error(
        "Unable to convert string to wide string in feedback service Https Client");
}

FeedbackHttpsClient::~FeedbackHttpsClient() {
  CloseHandles();
}

void FeedbackHttpsClient::CloseHandles() {
  // Children are closed before their parents, and the null left behind makes a second call, such
  // as the destructor's, harmless.
  for (HINTERNET* handle : {&request_, &connection_, &session_}) {
    if (*handle != nullptr)
      WinHttpCloseHandle(*handle);
    *handle = nullptr;
  }
}

bool FeedbackHttpsClient::Send(const std::u16string& method, const std::string& body) {
  request_ =
      WinHttpOpenRequest(connection_, ApiText(method), ApiText(path_), nullptr, WINHTTP_NO_REFERER,
                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (request_ == nullptr) {
    PrintWinCode();
    return false;
  }
  BOOL sent;
  if (method == u"POST") {
    static const char16_t kHeader[] = u"Content-Type: text/xml; charset=utf-8";
    // Length -1 tells WinHTTP to measure the zero-terminated header itself. The body size is given
    // twice, as the data sent now and as the total, because nothing is written afterwards.
    sent = WinHttpSendRequest(request_, ApiText(kHeader), static_cast<DWORD>(-1),
                              const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                              static_cast<DWORD>(body.size()), 0);
  } else {
    sent = WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA,
                              0, 0, 0);
  }
  if (!sent || !WinHttpReceiveResponse(request_, nullptr)) {
    PrintWinCode();
    return false;
  }
  return true;
}

// Reads block by block until no data is left. A failure part way ends the loop but keeps the text
// already appended.
void FeedbackHttpsClient::ReadBody() {
  for (;;) {
    DWORD available = 0;
    if (!WinHttpQueryDataAvailable(request_, &available)) {
      Print("Feedback Service HTTPS Client Error.WinHttpQuery failed.");
      return;
    }
    if (available == 0)
      return;
    std::vector<char> buffer;
    try {
      buffer.assign(static_cast<std::size_t>(available) + 1, '\0');
    } catch (const std::bad_alloc&) {
      Print("Feedback Service HTTPS Client Error. Out of Memory");
      return;
    }
    DWORD read = 0;
    if (!WinHttpReadData(request_, buffer.data(), available, &read)) {
      PrintWinCode();
      return;
    }
    // Only the bytes actually read are appended, so the spare zero at the buffer's end stays out
    // and zero bytes within the body are kept.
    response_.write(buffer.data(), read);
    if (read == 0)
      return;
  }
}

std::string FeedbackHttpsClient::Request(const std::string& method, const std::string& body) {
  response_.str(std::string());
  status_ = 0;
  session_ =
      WinHttpOpen(ApiText(u"Glint Player Feedback Service"), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                  WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session_ == nullptr)
    PrintWinCode();
  else
    connection_ = WinHttpConnect(session_, ApiText(host_), INTERNET_DEFAULT_HTTPS_PORT, 0);
  std::u16string wide_method;
  if (!Utf8ToWide(method, wide_method)) {
    Print("Feedback Service HTTPS Client Error. Cannot convert string to wide string");
    CloseHandles();
    return response_.str();
  }
  bool received = false;
  // A null connection covers both a failed session and a failed connect, as the latter is not
  // tried without a session.
  if (connection_ != nullptr)
    received = Send(wide_method, body);
  else
    PrintWinCode();
  if (request_ != nullptr) {
    DWORD code = 0;
    DWORD size = sizeof(code);
    // The number flag makes WinHTTP store the code as a DWORD instead of text. When no response
    // arrived the query fails and the status stays 0.
    if (WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
      status_ = static_cast<int>(code);
  }
  if (received && status_ == 200)
    ReadBody();
  CloseHandles();
  return response_.str();
}
