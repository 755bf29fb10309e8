// The feedback service's HTTPS client: one request to port 443 of a host, everything opened and
// closed per request, the body read only for status 200. Failures are written to standard
// output (the service's output file) and show as status 0 or the server's status with an empty
// response; only the constructor raises an error.
#pragma once

#include <sstream>
#include <string>

#include "platform/windows.h"

class FeedbackHttpsClient {
 public:
  // Host and path as UTF-8. Throws std::runtime_error with the text "Unable to convert string
  // to wide string in feedback service Https Client" when either cannot be converted.
  FeedbackHttpsClient(const std::string& host, const std::string& path);
  ~FeedbackHttpsClient();
  FeedbackHttpsClient(const FeedbackHttpsClient&) = delete;
  FeedbackHttpsClient& operator=(const FeedbackHttpsClient&) = delete;

  // "GET" (body ignored) or "POST" (body sent as text/xml); returns the response text.
  std::string Request(const std::string& method, const std::string& body);
  int status() const { return status_; }

 private:
  bool Send(const std::u16string& method, const std::string& body);
  void ReadBody();
  void CloseHandles();

  std::ostringstream response_;
  int status_ = 0;
  std::u16string host_;
  std::u16string path_;
  HINTERNET session_ = nullptr;
  HINTERNET connection_ = nullptr;
  HINTERNET request_ = nullptr;
};
