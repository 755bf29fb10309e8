/*
 * Ties one Winsock handle to each object's lifetime. Both TCPSocket constructors start Winsock
 * first and throw on an invalid handle, so a constructed object holds a socket until its
 * destructor closes it. An accepted connection begins with the shared do-nothing listener, so
 * callbacks have a target before a real one is set.
 */
#include <cstdio>
#include <mutex>

#include "feedback/receiver/sockets.h"

NullServerSocketListener* NullServerSocketListener::Instance() {
  static NullServerSocketListener instance;
  return &instance;
}

NullSocketListener* NullSocketListener::Instance() {
  static NullSocketListener instance;
  return &instance;
}

void EnsureWinsockStarted() {
  // Never destroyed: a worker may start a socket while the process exits.
  static std::mutex& mutex = *new std::mutex();
  static int state = 0;
  std::lock_guard lock(mutex);
  if (state != 0)
    return;
  WSADATA data{};
  // A failed start is final: state 2 makes later calls return at once, and creating a socket then
  // fails.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    state = 2;
    return;
  }
  if (data.wVersion == MAKEWORD(2, 2)) {
    state = 1;
    return;
  }
  (void)WSACleanup();  // another version: give it back and try again with the next socket
}

TCPSocket::TCPSocket(std::string address, std::uint16_t port)
    : address_(std::move(address)), port_(port) {
  EnsureWinsockStarted();
  handle_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (handle_ == INVALID_SOCKET)
    throw SocketError("Unable to get a valid socket from the system");
}

TCPSocket::TCPSocket(SOCKET handle) : handle_(handle) {
  EnsureWinsockStarted();
  if (handle_ == INVALID_SOCKET)
    throw SocketError("Unable to get a valid socket for client");
  sockaddr_in local{};
  int length = sizeof local;
  // If this fails, construction still succeeds, with an empty address and port 0.
  if (::getsockname(handle_, reinterpret_cast<sockaddr*>(&local), &length) == 0) {
    address_ = inet_ntoa(local.sin_addr);
    port_ = ntohs(local.sin_port);
  }
}

TCPSocket::~TCPSocket() {
  if (handle_ != INVALID_SOCKET)
    (void)closesocket(handle_);
}

GPFeedbackServiceSocket::GPFeedbackServiceSocket(SOCKET handle)
    : TCPSocket(handle), listener_(NullSocketListener::Instance()) {}
