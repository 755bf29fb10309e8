// Winsock 2.2 of the emulated machine (winsock2.h), over the host's sockets: IPv4 stream sockets
// on the loopback interface, the calls a listening server and a simple client need.
//
// Windows' shapes are kept where programs depend on them:
// - SOCKET is an opaque handle value, never a host descriptor; an unknown one gives
//   WSAENOTSOCK (10038).
// - fd_set is a count and an array of up to FD_SETSIZE (64) handles, not a bitmap: FD_SET appends
//   a handle only when it is absent and the set is not full, and select rewrites each set to hold
//   only its ready handles, in their original order.
// - Errors are Windows' socket error numbers, read with WSAGetLastError (the thread's last error,
//   as GetLastError). WSAStartup returns its error instead.
// - Every socket call (WSAStartup to closesocket, not the set, address and last-error helpers)
//   asks the machine's fault plan first, by its own name; the detail is the socket's local port
//   in decimal where it is bound.
//
// A translation unit that includes this header must not include the host's socket headers: the
// two define the same names with different shapes.
#pragma once

#include <sys/types.h>  // the host's u_int / u_short / u_long, which Winsock also uses

#include <cstdint>

#include "platform/win/types.h"

// The host's descriptor-set macros and type name give way to Windows' own.
#undef FD_SETSIZE
#undef FD_SET
#undef FD_CLR
#undef FD_ISSET
#undef FD_ZERO
#define fd_set glint_win_fd_set

using SOCKET = std::uintptr_t;
inline constexpr SOCKET INVALID_SOCKET = ~SOCKET{0};
inline constexpr int SOCKET_ERROR = -1;

inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 4;
inline constexpr long FIONBIO = static_cast<long>(0x8004667Eu);
inline constexpr int SOMAXCONN = 0x7FFFFFFF;
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;
inline constexpr std::uint32_t INADDR_ANY = 0;
inline constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001;
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFF;

// Windows' socket error numbers (winerror.h).
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;

inline constexpr WORD MAKEWORD(BYTE low, BYTE high) {
  return static_cast<WORD>(low | (high << 8));
}
inline constexpr BYTE LOBYTE(WORD value) {
  return static_cast<BYTE>(value & 0xFF);
}
inline constexpr BYTE HIBYTE(WORD value) {
  return static_cast<BYTE>(value >> 8);
}

inline constexpr int WSADESCRIPTION_LEN = 256;
inline constexpr int WSASYS_STATUS_LEN = 128;

struct WSADATA {
  WORD wVersion;
  WORD wHighVersion;
  unsigned short iMaxSockets;
  unsigned short iMaxUdpDg;
  char* lpVendorInfo;
  char szDescription[WSADESCRIPTION_LEN + 1];
  char szSystemStatus[WSASYS_STATUS_LEN + 1];
};

struct in_addr {
  union {
    struct {
      u_char s_b1, s_b2, s_b3, s_b4;
    } S_un_b;
    struct {
      u_short s_w1, s_w2;
    } S_un_w;
    std::uint32_t S_addr;  // network byte order
  } S_un;
};

struct sockaddr {
  u_short sa_family;
  char sa_data[14];
};

struct sockaddr_in {
  short sin_family;
  u_short sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

inline constexpr unsigned FD_SETSIZE = 64;

struct glint_win_fd_set {
  u_int fd_count;
  SOCKET fd_array[FD_SETSIZE];
};

struct TIMEVAL {
  long tv_sec;
  long tv_usec;
};

// The descriptor-set helpers (macros on Windows, the same behaviour here).
inline void FD_ZERO(fd_set* set) {
  set->fd_count = 0;
}
// Appends the handle unless it is already in the set or the set holds FD_SETSIZE handles; a full
// set silently ignores the handle.
void FD_SET(SOCKET s, fd_set* set);
// Removes the handle and moves the later entries down by one, keeping their order.
void FD_CLR(SOCKET s, fd_set* set);
// Non-zero when the handle is in the set (__WSAFDIsSet).
int FD_ISSET(SOCKET s, fd_set* set);

// WSAStartup: 0, or the error returned directly (the last error is not set). A requested version
// below 1.0 gives WSAVERNOTSUPPORTED (10092); a null data pointer WSAEFAULT (10014). Anything from
// 2.2 up is granted as 2.2; a lower request is granted as asked. Each success counts one start
// that WSACleanup takes back; socket calls fail with WSANOTINITIALISED (10093) while none is left.
int WSAStartup(WORD version_requested, WSADATA* data);
// 0, or SOCKET_ERROR with WSANOTINITIALISED when no start is left to take back.
int WSACleanup();
int WSAGetLastError();
void WSASetLastError(int error);

// socket: AF_INET and SOCK_STREAM only (protocol 0 or IPPROTO_TCP). Other families give
// WSAEAFNOSUPPORT (10047), other types WSAESOCKTNOSUPPORT (10044), other protocols
// WSAEPROTONOSUPPORT (10043). INVALID_SOCKET on failure.
SOCKET socket(int family, int type, int protocol);
// bind: a null address or a length below sizeof(sockaddr_in) gives WSAEFAULT (10014); a family
// other than AF_INET WSAEAFNOSUPPORT; a port in use WSAEADDRINUSE (10048); an address that is not
// the machine's WSAEADDRNOTAVAIL (10049); a socket already bound WSAEINVAL (10022). Port 0 lets
// the system choose. Without SO_REUSEADDR a port is never shared.
int bind(SOCKET s, const sockaddr* address, int length);
// getsockname: WSAEFAULT when the buffer is null or shorter than sockaddr_in; WSAEINVAL on a
// socket that is not bound. Fills the address and sets *length.
int getsockname(SOCKET s, sockaddr* address, int* length);
// listen: WSAEINVAL on a socket that is not bound. The backlog is clamped by the host.
int listen(SOCKET s, int backlog);
// accept: a new SOCKET; the peer address is filled when asked for (WSAEFAULT for a short buffer).
// WSAEINVAL on a socket that is not listening; WSAEWOULDBLOCK (10035) on a non-blocking socket
// with no pending connection. An accepted socket is blocking.
SOCKET accept(SOCKET s, sockaddr* address, int* length);
// connect: 0, or SOCKET_ERROR (WSAECONNREFUSED 10061 when nothing listens there).
int connect(SOCKET s, const sockaddr* address, int length);
// recv: bytes received (> 0), 0 once the peer closed its side, SOCKET_ERROR on error
// (WSAECONNRESET 10054 after a reset, WSAEWOULDBLOCK on a non-blocking socket with nothing to read,
// WSAEFAULT for a null buffer with a non-zero length, WSAEOPNOTSUPP 10045 for flags it does not
// know). Only flags 0 is supported.
int recv(SOCKET s, char* buffer, int length, int flags);
// send: bytes sent, or SOCKET_ERROR (WSAECONNRESET, WSAENOTCONN 10057, WSAESHUTDOWN 10058).
int send(SOCKET s, const char* buffer, int length, int flags);
int shutdown(SOCKET s, int how);
// select: the first argument is ignored. All three sets null or empty gives WSAEINVAL (10022);
// a handle in a set that is not a socket WSAENOTSOCK. Returns the number of ready handles over
// all sets, 0 on time-out; each set is rewritten to hold only its ready handles. A null time-out
// waits without limit. Readable: a listener with a pending connection, a connection with data,
// closed by its peer, or reset.
int select(int ignored,
           fd_set* read_set,
           fd_set* write_set,
           fd_set* except_set,
           const TIMEVAL* timeout);
// ioctlsocket: FIONBIO only (*argument non-zero: non-blocking); other commands WSAEINVAL,
// a null argument WSAEFAULT.
int ioctlsocket(SOCKET s, long command, u_long* argument);
// setsockopt: SOL_SOCKET / SO_REUSEADDR (a 4-byte BOOL) only; other options give WSAENOPROTOOPT
// (10042). A null value or a length below 4 gives WSAEFAULT.
int setsockopt(SOCKET s, int level, int name, const char* value, int length);
// closesocket: 0, or SOCKET_ERROR with WSAENOTSOCK for a handle that is not an open socket.
int closesocket(SOCKET s);

// Byte order and address text (no last error involved).
u_short htons(u_short value);
u_short ntohs(u_short value);
u_long htonl(u_long value);
u_long ntohl(u_long value);
// Dotted decimal in a per-thread buffer that the next call on the thread overwrites.
char* inet_ntoa(in_addr address);
// The address of a dotted-decimal text in network byte order, or INADDR_NONE.
u_long inet_addr(const char* text);
