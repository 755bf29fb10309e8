#include "update/engine/https_fetch.h"

#include <algorithm>
#include <memory>
#include <new>

#include "common/api_text.h"
#include "common/install_log.h"
#include "common/xml_limits.h"
#include "platform/allocation_faults.h"
#include "platform/windows.h"
#include "update/engine/update_run_context.h"

namespace {

// Closes the handles a fetch opened, request first.
struct FetchHandles {
  HINTERNET session = nullptr;
  HINTERNET connect = nullptr;
  HINTERNET request = nullptr;
  ~FetchHandles() {
    for (HINTERNET handle : {request, connect, session}) {
      if (handle != nullptr)
        WinHttpCloseHandle(handle);
    }
  }
};

void LogStage(int code) {
  LogCodeError(LogLevel::kWarning, code, GetLastError());
}

// Reads the body as it arrives: ask what is available, read that much, until nothing is left.
// False when the body grew beyond kMaxManifestBytes (reading stops there; nothing that large is
// a manifest). A failed read ends the body: a connection whose reads keep failing would
// otherwise keep the loop, and the log, going for ever.
bool ReadBody(HINTERNET request, const FetchCodes& codes, std::string& body) {
  DWORD available = 0;
  std::size_t received = 0;
  do {
    available = 0;
    if (!WinHttpQueryDataAvailable(request, &available)) {
      LogStage(codes.query_available);
      available = 0;
    }
    // Never more than one byte past the cap, whatever the host announces.
    available = static_cast<DWORD>(std::min<std::size_t>(
        available, kMaxManifestBytes + 1 - std::min(received, kMaxManifestBytes)));
    std::unique_ptr<char[]> chunk;
    if (!glint::machine::AllocationFails("ManifestChunk"))
      chunk.reset(new (std::nothrow) char[static_cast<std::size_t>(available) + 1]());
    if (!chunk) {
      LogCode(LogLevel::kWarning, codes.no_memory);
      break;
    }
    DWORD read = 0;
    if (!WinHttpReadData(request, chunk.get(), available, &read)) {
      LogStage(codes.read);
      break;  // the chunk is dropped and the body ends here
    }
    received += read;
    if (received > kMaxManifestBytes)
      return false;
    body.append(chunk.get());  // up to the chunk's first zero byte
  } while (available > 0);
  return true;
}

}  // namespace

bool FetchWithCodes(const std::u16string& path, const FetchCodes& codes, std::string& body) {
  body.clear();
  FetchHandles h;
  h.session = WinHttpOpen(ApiText(kManifestUserAgent), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (h.session == nullptr)
    LogStage(codes.session);
  if (h.session != nullptr)
    h.connect = WinHttpConnect(h.session, ApiText(ServerDomain()), INTERNET_DEFAULT_HTTPS_PORT, 0);
  if (h.connect == nullptr)
    LogStage(codes.connect);
  LogCodeDetail(LogLevel::kInfo, codes.path, path);
  if (h.connect != nullptr) {
    h.request =
        WinHttpOpenRequest(h.connect, ApiText(u"GET"), ApiText(path), nullptr, WINHTTP_NO_REFERER,
                           WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  }
  if (h.request == nullptr)
    LogStage(codes.open_request);
  bool sent = h.request != nullptr && WinHttpSendRequest(h.request, WINHTTP_NO_ADDITIONAL_HEADERS,
                                                         0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0);
  if (!sent)
    LogStage(codes.send);
  bool received = sent && WinHttpReceiveResponse(h.request, nullptr);
  if (!received) {
    LogStage(codes.no_response);
    LogCode(LogLevel::kWarning, codes.failed);
    return false;
  }
  if (!ReadBody(h.request, codes, body)) {
    body.clear();
    LogCode(LogLevel::kWarning, codes.failed);  // refused as a failed fetch, never parsed
    return false;
  }
  return true;
}
