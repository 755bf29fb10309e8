// WinHTTP (winhttp.h), synchronous use, over libcurl. Sessions, connections and requests are
// handles of the process's handle table. As on Windows, WinHttpConnect and WinHttpOpenRequest do
// no network I/O: name resolution, the TCP connection and the TLS handshake happen in
// WinHttpSendRequest, so that is where an unknown or unreachable host shows up. The body is
// handed over as it arrives, never after the whole response has been buffered.
//
// Every call checks the fault plan under its own name first. On failure a call returns FALSE or
// NULL and sets the last error to one of WinHTTP's codes below (or ERROR_INVALID_HANDLE 6,
// ERROR_INVALID_PARAMETER 87, ERROR_INSUFFICIENT_BUFFER 122, ERROR_NOT_ENOUGH_MEMORY 8).
#pragma once

#include "platform/win/types.h"

using HINTERNET = void*;
using INTERNET_PORT = WORD;

inline constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
inline constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;
inline constexpr LPCWSTR WINHTTP_NO_PROXY_NAME = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_PROXY_BYPASS = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_REFERER = nullptr;
inline constexpr const LPCWSTR* WINHTTP_DEFAULT_ACCEPT_TYPES = nullptr;
inline constexpr LPCWSTR WINHTTP_NO_ADDITIONAL_HEADERS = nullptr;
inline constexpr LPVOID WINHTTP_NO_REQUEST_DATA = nullptr;
inline constexpr LPCWSTR WINHTTP_HEADER_NAME_BY_INDEX = nullptr;
inline constexpr DWORD* WINHTTP_NO_HEADER_INDEX = nullptr;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;
inline constexpr DWORD WINHTTP_FLAG_SECURE = 0x00800000;
inline constexpr DWORD WINHTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD WINHTTP_QUERY_FLAG_NUMBER = 0x20000000;
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_ADD = 0x20000000;
inline constexpr DWORD WINHTTP_ADDREQ_FLAG_REPLACE = 0x80000000;

inline constexpr DWORD ERROR_WINHTTP_OUT_OF_HANDLES = 12001;
inline constexpr DWORD ERROR_WINHTTP_TIMEOUT = 12002;
inline constexpr DWORD ERROR_WINHTTP_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
inline constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_WINHTTP_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_WINHTTP_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_WINHTTP_INCORRECT_HANDLE_STATE = 12019;
inline constexpr DWORD ERROR_WINHTTP_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_WINHTTP_CONNECTION_ERROR = 12030;
inline constexpr DWORD ERROR_WINHTTP_RESEND_REQUEST = 12032;
inline constexpr DWORD ERROR_WINHTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_WINHTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_WINHTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_WINHTTP_SECURE_CHANNEL_ERROR = 12157;
inline constexpr DWORD ERROR_WINHTTP_SECURE_FAILURE = 12175;

// WinHttpOpen: a session. With WINHTTP_ACCESS_TYPE_DEFAULT_PROXY the proxy is the machine's
// WinHTTP setting (the profile's [network] proxy), never the user's browser setting.
HINTERNET WinHttpOpen(LPCWSTR agent,
                      DWORD access_type,
                      LPCWSTR proxy,
                      LPCWSTR proxy_bypass,
                      DWORD flags);

// WinHttpConnect: no I/O. Bad session → 6; a handle of another kind → 12018; NULL or empty
// server name → 87.
HINTERNET WinHttpConnect(HINTERNET session, LPCWSTR server, INTERNET_PORT port, DWORD reserved);

// WinHttpOpenRequest: no I/O. NULL verb means GET; NULL version HTTP/1.1; WINHTTP_FLAG_SECURE
// selects TLS. Bad connection → 6 / 12018.
HINTERNET WinHttpOpenRequest(HINTERNET connect,
                             LPCWSTR verb,
                             LPCWSTR object,
                             LPCWSTR version,
                             LPCWSTR referrer,
                             const LPCWSTR* accept_types,
                             DWORD flags);

// WinHttpAddRequestHeaders: CR LF separated "Name: value" lines; `length` (DWORD)-1 means
// NUL-terminated. WINHTTP_ADDREQ_FLAG_REPLACE replaces a header of that name. After the request
// was sent → 12019.
BOOL WinHttpAddRequestHeaders(HINTERNET request, LPCWSTR headers, DWORD length, DWORD modifiers);

// WinHttpSendRequest: resolves, connects, performs TLS (the certificate is always verified
// against the machine's trust store) and sends the headers and the body. Failures: 12007 name
// not resolved, 12029 cannot connect, 12002 time-out, 12175 certificate not trusted, expired or
// for another name, 12157 TLS failure, 12030 connection reset, 12152 invalid response. The whole
// body must be given here (`total_length` larger than `optional_length` → 87: WinHttpWriteData
// is not emulated).
BOOL WinHttpSendRequest(HINTERNET request,
                        LPCWSTR headers,
                        DWORD headers_length,
                        LPVOID optional,
                        DWORD optional_length,
                        DWORD total_length,
                        DWORD_PTR context);

// WinHttpReceiveResponse: waits for the status line and headers of the final response;
// redirects are followed (at most 10, never from HTTPS to HTTP: 12156). An HTTP error status is
// not a failure. Before a send → 12019; 12002, 12030, 12152 as above.
BOOL WinHttpReceiveResponse(HINTERNET request, LPVOID reserved);

// WinHttpQueryHeaders: only WINHTTP_QUERY_STATUS_CODE is emulated, as a DWORD with
// WINHTTP_QUERY_FLAG_NUMBER or as UTF-16 digits without it. Before a response → 12019; buffer
// too small → 122 with the size needed in *length; another info level → 12150.
BOOL WinHttpQueryHeaders(HINTERNET request,
                         DWORD info_level,
                         LPCWSTR name,
                         LPVOID buffer,
                         DWORD* length,
                         DWORD* index);

// WinHttpQueryDataAvailable: blocks until some body bytes have arrived (their count) or the
// body has ended (0, TRUE). Before a response → 12019; mid-body failures 12030, 12002.
BOOL WinHttpQueryDataAvailable(HINTERNET request, DWORD* available);

// WinHttpReadData: copies up to `to_read` bytes that have arrived, waiting for some if none
// has; *read = 0 with TRUE at the end of the body. Before a response → 12019.
BOOL WinHttpReadData(HINTERNET request, LPVOID buffer, DWORD to_read, DWORD* read);

// WinHttpSetTimeouts on a session or request: resolve (0 = infinite), connect (60 000), send
// (30 000) and receive (30 000) milliseconds, WinHTTP's defaults in brackets; -1 means
// infinite; a value below -1 → 87. Time-outs run on real time, not the machine's scaled
// clock: a scaled clock speeds up the emulated day, not the network.
BOOL WinHttpSetTimeouts(HINTERNET handle, int resolve, int connect, int send, int receive);

// WinHttpCloseHandle: any level; an unknown handle → 6.
BOOL WinHttpCloseHandle(HINTERNET handle);
