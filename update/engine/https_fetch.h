// One HTTPS GET of a manifest from the run's server domain through WinHTTP, with the install-log
// codes of each stage.
#pragma once

#include <string>

// The codes one kind of fetch logs. Each stage that fails logs its code with the system error
// number, and so does every later stage, which then is not performed; `failed` (code alone)
// ends a fetch that got no response.
struct FetchCodes {
  int session;          // WinHttpOpen failed
  int path;             // info: the path requested
  int connect;          // no connection
  int open_request;     // WinHttpOpenRequest failed
  int send;             // the request was not sent
  int query_available;  // WinHttpQueryDataAvailable failed
  int no_memory;        // no memory for a chunk (code alone)
  int read;             // WinHttpReadData failed
  int no_response;      // WinHttpReceiveResponse failed
  int failed;           // the fetch failed (code alone)
};

inline constexpr FetchCodes kManifestFetchCodes = {1400, 1630, 1401, 1402, 1403,
                                                   1404, 1405, 1406, 1407, 1408};
inline constexpr FetchCodes kCurrentMajorFetchCodes = {1467, 1631, 1468, 1469, 1470,
                                                       1471, 1473, 1472, 1474, 1475};

inline constexpr const char16_t* kManifestUserAgent = u"Get Glint Player version xml/1.0";

// GETs `path` from the server domain on port 443 over TLS. True when a response was received:
// the body may then be an error page or cut short (a failed read ends it). A body larger than
// kMaxManifestBytes is refused: reading stops, `failed` is logged, the body is empty and the
// result is false, as for a fetch without a response. The body
// is narrow text; each chunk ends at its first zero byte. The allocation site
// "alloc:ManifestChunk" of the fault plan stands for a chunk that cannot be allocated.
[[nodiscard]] bool FetchWithCodes(const std::u16string& path,
                                  const FetchCodes& codes,
                                  std::string& body);
