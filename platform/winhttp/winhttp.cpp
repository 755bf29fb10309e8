/*
 * Implements the synchronous WinHTTP calls on top of Transfer. Handles form three levels, session,
 * connection and request, and each child holds a shared pointer to its parent and starts with a
 * copy of its time-outs. No network traffic happens until WinHttpSendRequest, where MakeSetup
 * gathers the settings of all three levels into one TransferSetup. From then on the request's
 * state decides which calls are allowed: send, receive the response, then query the status and
 * read the body. Failures return FALSE or null, with the reason left in SetLastError.
 */
#include "platform/winhttp/winhttp.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/machine/fault_plan.h"
#include "platform/text.h"
#include "platform/winhttp/network_settings.h"
#include "platform/winhttp/transfer.h"

namespace {

using glint::platform::KernelObject;
using glint::winhttp::Timeouts;
using glint::winhttp::Transfer;

// Every WinHTTP handle carries the time-outs, which are inherited from session to request.
class InternetObject : public KernelObject {
 public:
  // Copied when a child handle is created, so a later change on a session does not reach its
  // existing connections. For a request, the values present at WinHttpSendRequest count, because
  // Transfer takes its own copy there.
  Timeouts timeouts;
};

// Proxy and bypass are stored for every access type, but MakeSetup reads them only for
// WINHTTP_ACCESS_TYPE_NAMED_PROXY.
class SessionObject : public InternetObject {
 public:
  std::string agent;
  DWORD access_type = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;
  std::string proxy;
  std::string bypass;
};

// Just a host and port to build URLs from; no socket belongs to it. The shared pointer keeps the
// session's settings available even if the session handle is closed first.
class ConnectObject : public InternetObject {
 public:
  std::shared_ptr<SessionObject> session;
  std::string host;
  INTERNET_PORT port = 0;
};

// Moves forward only: kOpen, kSent, kResponded, with kFailed as a dead end after a failed send or
// receive. A failure while reading the body leaves kResponded in place; there Transfer's own
// sticky error makes further reads fail.
enum class RequestState { kOpen, kSent, kResponded, kFailed };

// Serves one exchange: the Transfer inside cannot be sent twice, and the kOpen check in
// WinHttpSendRequest enforces that.
class RequestObject : public InternetObject {
 public:
  std::shared_ptr<ConnectObject> connect;
  std::string verb;
  std::string path;
  bool secure = false;
  std::vector<std::string> headers;
  RequestState state = RequestState::kOpen;
  Transfer transfer;
};

// Null becomes an empty string, so optional arguments can be converted before they are checked.
std::string Narrow(LPCWSTR text) {
  return text == nullptr ? std::string() : glint::platform::ToUtf8(text);
}

// Lets the machine's fault plan make a call fail on purpose. True means that the last error is
// already set and the caller must return its failure value at once, without further work.
bool Fault(const char* name, std::string_view detail = {}) {
  if (auto error = glint::machine::CheckFault(name, detail)) {
    SetLastError(*error);
    return true;
  }
  return false;
}

// The object behind a WinHTTP handle of type T: unknown handles give ERROR_INVALID_HANDLE, a
// WinHTTP handle of another level ERROR_WINHTTP_INCORRECT_HANDLE_TYPE.
template <typename T>
std::shared_ptr<T> HandleAs(HINTERNET handle) {
  auto object = glint::platform::LookupHandle(handle);
  // The cast to the common base comes first, as it tells a foreign handle from a WinHTTP handle of
  // the wrong level. The shared pointer returned in the end keeps the object alive for the whole
  // call, even if another thread closes the handle meanwhile.
  if (!object || !std::dynamic_pointer_cast<InternetObject>(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto typed = std::dynamic_pointer_cast<T>(object);
  if (!typed)
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_TYPE);
  return typed;
}

// "Name: value" lines separated by CR LF; `length` (DWORD)-1 means NUL-terminated.
std::vector<std::string> SplitHeaders(LPCWSTR headers, DWORD length) {
  std::vector<std::string> lines;
  if (headers == nullptr)
    return lines;
  std::u16string_view view = length == static_cast<DWORD>(-1)
                                 ? std::u16string_view(headers)
                                 : std::u16string_view(headers, length);
  std::string text = glint::platform::ToUtf8(view);
  std::size_t start = 0;
  while (start < text.size()) {
    // CR and LF each end a line, so the pair leaves an empty piece between them, which the colon
    // test drops. In "A: 1\r\nB: 2" the pieces start at 0, 5 and 6, and the one at 5 is empty.
    // Other text without a colon is dropped silently as well.
    std::size_t end = text.find_first_of("\r\n", start);
    std::string line = text.substr(start, end == std::string::npos ? end : end - start);
    if (line.find(':') != std::string::npos)
      lines.push_back(line);
    if (end == std::string::npos)
      break;
    start = end + 1;
  }
  return lines;
}

// Used for comparison alone, so the stored line keeps its spelling. The cast to unsigned char is
// needed because tolower is undefined for negative values, which bytes of non-ASCII text can have.
std::string HeaderName(const std::string& line) {
  std::string name = line.substr(0, line.find(':'));
  for (char& c : name)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// With replace set, each line removes all earlier ones of its name, including those from the same
// batch: "X: 1" and "X: 2" passed together leave just "X: 2". Without it, lines of the same name
// stand side by side.
void MergeHeaders(std::vector<std::string>& into,
                  const std::vector<std::string>& lines,
                  bool replace) {
  for (const auto& line : lines) {
    if (replace) {
      std::erase_if(into, [&](const std::string& h) { return HeaderName(h) == HeaderName(line); });
    }
    into.push_back(line);
  }
}

// Expects the connect and session pointers to be set, as WinHttpOpenRequest and WinHttpConnect
// leave them. The port is written into the URL even when it is the scheme's default, which matches
// the HOST:PORT part of connect_to below.
glint::winhttp::TransferSetup MakeSetup(const RequestObject& request) {
  const ConnectObject& connect = *request.connect;
  const SessionObject& session = *connect.session;
  glint::winhttp::TransferSetup setup;
  setup.secure = request.secure;
  setup.url = std::string(request.secure ? "https://" : "http://") + connect.host + ":" +
              std::to_string(connect.port) + request.path;
  setup.verb = request.verb;
  setup.agent = session.agent;
  setup.headers = request.headers;
  setup.timeouts = request.timeouts;
  auto mapped = connect.port == INTERNET_DEFAULT_HTTPS_PORT
                    ? glint::winhttp::MappedHost(connect.host)
                    : std::nullopt;
  if (mapped) {
    // A mapped test host is on loopback: it is reached directly, whatever the proxy says.
    setup.connect_to = connect.host + ":" + std::to_string(connect.port) + ":" + mapped->first +
                       ":" + std::to_string(mapped->second);
  } else if (session.access_type == WINHTTP_ACCESS_TYPE_DEFAULT_PROXY) {
    // Asked for when the request is sent, not when the session is opened.
    // WINHTTP_ACCESS_TYPE_NO_PROXY matches neither branch and leaves the proxy empty, which means
    // a direct connection.
    auto proxy = glint::winhttp::MachineProxy();
    setup.proxy = proxy.proxy;
    setup.proxy_bypass = proxy.bypass;
  } else if (session.access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY) {
    setup.proxy = session.proxy;
    setup.proxy_bypass = session.bypass;
  }
  // Without a file of the machine's own, ca_file stays empty and ConfigureTrust leaves libcurl's
  // default bundle in force.
  if (auto trust = glint::winhttp::TrustStoreFile())
    setup.ca_file = trust->string();
  return setup;
}

}  // namespace

// A named proxy needs a non-empty proxy string, and an access type outside the three accepted here
// is refused. Nothing is allocated until these checks have passed.
HINTERNET WinHttpOpen(LPCWSTR agent,
                      DWORD access_type,
                      LPCWSTR proxy,
                      LPCWSTR proxy_bypass,
                      DWORD flags) {
  if (Fault("WinHttpOpen", Narrow(agent)))
    return nullptr;
  // Only synchronous use is emulated (WINHTTP_FLAG_ASYNC is 0x10000000).
  if ((flags & 0x10000000) != 0 ||
      (access_type != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
       access_type != WINHTTP_ACCESS_TYPE_NO_PROXY &&
       access_type != WINHTTP_ACCESS_TYPE_NAMED_PROXY) ||
      (access_type == WINHTTP_ACCESS_TYPE_NAMED_PROXY && (proxy == nullptr || *proxy == 0))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto session = std::make_shared<SessionObject>();
  session->agent = Narrow(agent);
  session->access_type = access_type;
  session->proxy = Narrow(proxy);
  session->bypass = Narrow(proxy_bypass);
  // WinHTTP separates the names with semicolons or blanks, while CURLOPT_NOPROXY gets a comma
  // list: "a.test;b.test" becomes "a.test,b.test".
  for (char& c : session->bypass) {
    if (c == ';' || c == ' ')
      c = ',';
  }
  return glint::platform::AllocateHandle(session);
}

// The host is not resolved here, so a name that does not exist shows up as an error of
// WinHttpSendRequest. The handle is checked before the name: with both wrong, the handle's error
// is the one reported.
HINTERNET WinHttpConnect(HINTERNET session_handle, LPCWSTR server, INTERNET_PORT port, DWORD) {
  std::string host = Narrow(server);
  if (Fault("WinHttpConnect", host))
    return nullptr;
  auto session = HandleAs<SessionObject>(session_handle);
  if (!session)
    return nullptr;
  if (host.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto connect = std::make_shared<ConnectObject>();
  connect->session = session;
  connect->host = host;
  connect->port = port == 0 ? INTERNET_DEFAULT_HTTP_PORT : port;
  connect->timeouts = session->timeouts;
  return glint::platform::AllocateHandle(connect);
}

// The unnamed parameters (version, referrer and accept types) have no effect. A null or empty verb
// means GET.
HINTERNET WinHttpOpenRequest(HINTERNET connect_handle,
                             LPCWSTR verb,
                             LPCWSTR object,
                             LPCWSTR,
                             LPCWSTR,
                             const LPCWSTR*,
                             DWORD flags) {
  std::string path = Narrow(object);
  if (Fault("WinHttpOpenRequest", path))
    return nullptr;
  auto connect = HandleAs<ConnectObject>(connect_handle);
  if (!connect)
    return nullptr;
  auto request = std::make_shared<RequestObject>();
  request->connect = connect;
  request->verb = verb == nullptr || *verb == 0 ? "GET" : Narrow(verb);
  request->path = path.empty() ? "/" : path;
  // MakeSetup puts the path straight after the port, so "index.html" must become "/index.html" or
  // the two would run together. front() is valid because an empty path has just been replaced by
  // "/".
  if (request->path.front() != '/')
    request->path.insert(request->path.begin(), '/');
  request->secure = (flags & WINHTTP_FLAG_SECURE) != 0;
  request->timeouts = connect->timeouts;
  return glint::platform::AllocateHandle(request);
}

BOOL WinHttpAddRequestHeaders(HINTERNET handle, LPCWSTR headers, DWORD length, DWORD modifiers) {
  if (Fault("WinHttpAddRequestHeaders"))
    return FALSE;
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (headers == nullptr || length == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The headers are copied into the setup at send time, so a line added later would have no
  // effect; it is refused instead.
  if (request->state != RequestState::kOpen) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  MergeHeaders(request->headers, SplitHeaders(headers, length),
               (modifiers & WINHTTP_ADDREQ_FLAG_REPLACE) != 0);
  return TRUE;
}

// Blocks until the request is out or has failed. The handle is looked up before the fault check
// because the fault detail is built from the request's host and path.
BOOL WinHttpSendRequest(HINTERNET handle,
                        LPCWSTR headers,
                        DWORD headers_length,
                        LPVOID optional,
                        DWORD optional_length,
                        DWORD total_length,
                        DWORD_PTR) {
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (Fault("WinHttpSendRequest", request->connect->host + request->path))
    return FALSE;
  // The whole body has to be passed in this call: a total of 100 with 20 bytes at hand is refused,
  // since the remaining 80 would have to follow in later writes. A smaller total is accepted, and
  // optional_length then decides how much is sent.
  if (total_length > optional_length || (optional == nullptr && optional_length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (request->state != RequestState::kOpen) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // Added without replacing, after the lines from WinHttpAddRequestHeaders.
  if (headers_length != 0)
    MergeHeaders(request->headers, SplitHeaders(headers, headers_length), false);
  auto setup = MakeSetup(*request);
  // The bytes are copied by length, so zero bytes survive and the caller's buffer is not needed
  // after the call. A non-null pointer with length 0 still counts as a body, which makes a GET
  // take the custom verb route in ConfigureVerb.
  if (optional != nullptr) {
    setup.body.assign(static_cast<const char*>(optional), optional_length);
    setup.has_body = true;
  }
  DWORD error = request->transfer.Send(setup);
  if (error != 0) {
    // There is no way back from here: sending again on this handle gives
    // ERROR_WINHTTP_INCORRECT_HANDLE_STATE, so a retry needs a new request handle.
    request->state = RequestState::kFailed;
    SetLastError(error);
    return FALSE;
  }
  request->state = RequestState::kSent;
  return TRUE;
}

// Works once per request, as success moves the state on from kSent. It waits for the headers
// alone; body bytes that arrive with them stay buffered in the Transfer.
BOOL WinHttpReceiveResponse(HINTERNET handle, LPVOID) {
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (Fault("WinHttpReceiveResponse", request->connect->host + request->path))
    return FALSE;
  if (request->state != RequestState::kSent) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  DWORD error = request->transfer.ReceiveHeaders();
  if (error != 0) {
    request->state = RequestState::kFailed;
    SetLastError(error);
    return FALSE;
  }
  request->state = RequestState::kResponded;
  return TRUE;
}

BOOL WinHttpQueryHeaders(HINTERNET handle,
                         DWORD info_level,
                         LPCWSTR,
                         LPVOID buffer,
                         DWORD* length,
                         DWORD* index) {
  if (Fault("WinHttpQueryHeaders"))
    return FALSE;
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (length == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (request->state != RequestState::kResponded) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  // The low 16 bits name the header and the upper ones carry flags. The status code has a single
  // value, so any index above 0 finds nothing; as success raises the index, a caller that loops
  // over values stops on the second round.
  if ((info_level & 0xFFFF) != WINHTTP_QUERY_STATUS_CODE || (index != nullptr && *index > 0)) {
    SetLastError(ERROR_WINHTTP_HEADER_NOT_FOUND);
    return FALSE;
  }
  auto code = static_cast<DWORD>(request->transfer.status_code());
  if ((info_level & WINHTTP_QUERY_FLAG_NUMBER) != 0) {
    // A null or short buffer is the usual way to ask for the size: the needed byte count goes into
    // length and the call fails with ERROR_INSUFFICIENT_BUFFER.
    if (buffer == nullptr || *length < sizeof(DWORD)) {
      *length = sizeof(DWORD);
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    *static_cast<DWORD*>(buffer) = code;
    *length = sizeof(DWORD);
  } else {
    // Sizes are in bytes, not characters: "200" needs (3 + 1) * 2 = 8 bytes, and on success length
    // is set to 6.
    std::u16string digits = glint::platform::ToUtf16(std::to_string(code));
    DWORD needed = static_cast<DWORD>((digits.size() + 1) * sizeof(WCHAR));
    if (buffer == nullptr || *length < needed) {
      *length = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::copy(digits.begin(), digits.end(), static_cast<WCHAR*>(buffer));
    static_cast<WCHAR*>(buffer)[digits.size()] = 0;
    *length = needed - sizeof(WCHAR);  // without the terminator, as WinHTTP reports it
  }
  if (index != nullptr)
    ++*index;
  return TRUE;
}

// Blocks until body bytes are there or the body ends. TRUE with a count of 0 marks the end, which
// is where a read loop should stop.
BOOL WinHttpQueryDataAvailable(HINTERNET handle, DWORD* available) {
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (Fault("WinHttpQueryDataAvailable", request->connect->host + request->path))
    return FALSE;
  if (request->state != RequestState::kResponded) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  DWORD count = 0;
  if (DWORD error = request->transfer.WaitForBody(count)) {
    SetLastError(error);
    return FALSE;
  }
  if (available != nullptr)
    *available = count;
  return TRUE;
}

// Returns as soon as some bytes are there, so a read can give less than to_read before the body is
// over. Callers repeat it until it succeeds with 0 bytes.
BOOL WinHttpReadData(HINTERNET handle, LPVOID buffer, DWORD to_read, DWORD* read) {
  auto request = HandleAs<RequestObject>(handle);
  if (!request)
    return FALSE;
  if (Fault("WinHttpReadData", request->connect->host + request->path))
    return FALSE;
  if (read == nullptr || (buffer == nullptr && to_read != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *read = 0;
  if (request->state != RequestState::kResponded) {
    SetLastError(ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    return FALSE;
  }
  std::size_t got = 0;
  // The state stays kResponded on failure; Transfer remembers the error and gives it again on the
  // next read. The count was set to 0 beforehand, so a failed call does not leave an old value
  // there.
  if (DWORD error = request->transfer.ReadBody(buffer, to_read, got)) {
    SetLastError(error);
    return FALSE;
  }
  *read = static_cast<DWORD>(got);
  return TRUE;
}

// Accepts a handle of any level. Both 0 and -1 mean no limit, and smaller values are refused
// before anything is changed.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive) {
  if (Fault("WinHttpSetTimeouts"))
    return FALSE;
  auto object = HandleAs<InternetObject>(handle);
  if (!object)
    return FALSE;
  if (resolve < -1 || connect < -1 || send < -1 || receive < -1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The values are matched by position with the fields of Timeouts; reordering that struct would
  // swap limits without a compile error.
  object->timeouts = Timeouts{resolve, connect, send, receive};
  return TRUE;
}

// Closing a parent before its children is allowed, because they hold their own references to it.
// When the last reference to a request goes, the destructor of its Transfer ends an exchange that
// is still running.
BOOL WinHttpCloseHandle(HINTERNET handle) {
  if (Fault("WinHttpCloseHandle"))
    return FALSE;
  if (!HandleAs<InternetObject>(handle))
    return FALSE;
  glint::platform::ReleaseHandle(handle);
  return TRUE;
}
