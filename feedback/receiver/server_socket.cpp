// The listening socket and its one-thread select loop.
#include <cstdio>

#include "feedback/receiver/sockets.h"

namespace {

constexpr int kBacklog = 32;

// Whether a handle has something to read right now (data, or the peer's close), without waiting.
bool ReadableNow(SOCKET handle) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(handle, &set);
  TIMEVAL no_wait{0, 0};
  return select(0, &set, nullptr, nullptr, &no_wait) == 1;
}

std::uint32_t LoopbackAddress() {
  return static_cast<std::uint32_t>(inet_addr("127.0.0.1"));
}

}  // namespace

GPFeedbackServiceServerSocket::GPFeedbackServiceServerSocket(std::string address,
                                                             std::uint16_t port)
    : TCPSocket(std::move(address), port),
      receive_buffer_(kReceiveBufferSize),
      server_listener_(NullServerSocketListener::Instance()) {
  BOOL reuse = FALSE;
  (void)setsockopt(handle_, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&reuse),
                   sizeof reuse);
  // Blocking mode: accept and recv are only called on handles that select reported readable, so
  // they never wait; a blocking listener keeps the loop's behaviour the same on every system.
  u_long non_blocking = 0;
  (void)ioctlsocket(handle_, FIONBIO, &non_blocking);
  FD_ZERO(&master_set_);
  for (SOCKET& slot : slots_)
    slot = INVALID_SOCKET;
}

GPFeedbackServiceServerSocket::~GPFeedbackServiceServerSocket() {
  connections_.clear();  // each connection closes its handle
}

bool GPFeedbackServiceServerSocket::Bind() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.S_un.S_addr = LoopbackAddress();
  address.sin_port = htons(port_);
  if (bind(handle_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return false;
  sockaddr_in bound{};
  int length = sizeof bound;
  if (getsockname(handle_, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
    return false;
  port_ = ntohs(bound.sin_port);
  return true;
}

bool GPFeedbackServiceServerSocket::Listen() {
  if (listen(handle_, kBacklog) != 0)
    return false;
  FD_SET(handle_, &master_set_);
  listening_port_.store(port_);
  return true;
}

void GPFeedbackServiceServerSocket::RequestStop() {
  stop_requested_.store(true);
  std::uint16_t port = listening_port_.load();
  if (port == 0)
    return;  // not listening yet: the loop sees the flag before it first waits
  SOCKET waker = socket(AF_INET, SOCK_STREAM, 0);
  if (waker == INVALID_SOCKET)
    return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.S_un.S_addr = LoopbackAddress();
  address.sin_port = htons(port);
  (void)connect(waker, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  (void)closesocket(waker);
}

bool GPFeedbackServiceServerSocket::Poll() {
  if (stop_requested_.load())
    return false;
  working_set_ = master_set_;
  int ready = select(0, &working_set_, nullptr, nullptr, nullptr);
  if (stop_requested_.load())
    return false;
  if (ready == SOCKET_ERROR) {
    // Reported, and the next pass waits again: a failed wait must not end collection.
    std::printf("Waiting for connections failed: %d\n", WSAGetLastError());
    std::fflush(stdout);
    return true;
  }
  if (FD_ISSET(handle_, &working_set_)) {
    AcceptOne();
    if (--ready <= 0)
      return true;
  }
  for (int slot = 0; slot <= highest_slot_ && ready > 0; ++slot) {
    if (slots_[slot] == INVALID_SOCKET || !FD_ISSET(slots_[slot], &working_set_))
      continue;
    ReceiveFrom(slot);
    --ready;
  }
  return true;
}

int GPFeedbackServiceServerSocket::FreeSlot() const {
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (slots_[slot] == INVALID_SOCKET)
      return slot;
  }
  return -1;
}

void GPFeedbackServiceServerSocket::AcceptOne() {
  SOCKET handle = accept(handle_, nullptr, nullptr);
  std::unique_ptr<GPFeedbackServiceSocket> connection;
  try {
    connection = std::make_unique<GPFeedbackServiceSocket>(handle);
  } catch (const SocketError& error) {
    // A failed accept ends neither the loop nor the process.
    std::printf("%s\n", error.what());
    std::fflush(stdout);
    return;
  }
  // The set holds the listener and at most 63 connections. When all are taken, the connection
  // idle longest is closed to make room (what it sent stays as a complete file), so idle or
  // dripping holders can never lock players out; nothing is indexed past the slot table.
  int slot = FreeSlot();
  if (slot < 0 || master_set_.fd_count >= FD_SETSIZE)
    slot = EvictIdlest();
  if (slot < 0) {
    std::printf("Too many connections; closing %d\n", static_cast<int>(handle));
    std::fflush(stdout);
    return;  // the connection object closes the handle
  }
  slots_[slot] = handle;
  FD_SET(handle, &master_set_);
  if (slot > highest_slot_)
    highest_slot_ = slot;
  GPFeedbackServiceSocket* accepted = connection.get();
  accepted->Touch(++activity_);
  connections_.emplace(handle, std::move(connection));
  server_listener_->OnAccept(accepted);  // may close the connection again
}

void GPFeedbackServiceServerSocket::ReceiveFrom(int slot) {
  SOCKET handle = slots_[slot];
  auto found = connections_.find(handle);
  if (found == connections_.end())
    return;
  GPFeedbackServiceSocket* connection = found->second.get();
  int got = recv(handle, receive_buffer_.data(), kReceiveBufferSize, 0);
  if (got > 0) {
    connection->Touch(++activity_);
    connection->listener()->OnReceive(connection, receive_buffer_.data(), got);
  } else {
    CloseConnection(connection);
  }
}

int GPFeedbackServiceServerSocket::EvictIdlest() {
  GPFeedbackServiceSocket* idlest = nullptr;
  for (const auto& [handle, connection] : connections_) {
    if (idlest == nullptr || connection->last_activity() < idlest->last_activity())
      idlest = connection.get();
  }
  if (idlest == nullptr)
    return -1;
  refused_.fetch_add(1);
  std::printf("All connections taken; closing %d, idle longest\n",
              static_cast<int>(idlest->handle()));
  std::fflush(stdout);
  CloseConnection(idlest);
  return FreeSlot();
}

void GPFeedbackServiceServerSocket::CloseConnection(GPFeedbackServiceSocket* connection) {
  SOCKET handle = connection->handle();
  auto found = connections_.find(handle);
  if (found == connections_.end())
    return;
  connection->listener()->OnClose(connection);
  connections_.erase(found);  // closes the handle
  FD_CLR(handle, &master_set_);
  FD_CLR(handle, &working_set_);
  for (SOCKET& slot : slots_) {
    if (slot == handle)
      slot = INVALID_SOCKET;
  }
}

void GPFeedbackServiceServerSocket::CloseAllConnections() {
  while (!connections_.empty())
    CloseConnection(connections_.begin()->second.get());
}

void GPFeedbackServiceServerSocket::DrainArrived(GPFeedbackServiceSocket* connection) {
  SOCKET handle = connection->handle();
  // A listener may close the connection inside OnReceive: look it up again every time.
  while (connections_.count(handle) != 0 && ReadableNow(handle)) {
    int got = recv(handle, receive_buffer_.data(), kReceiveBufferSize, 0);
    if (got <= 0) {
      CloseConnection(connection);
      return;
    }
    connection->listener()->OnReceive(connection, receive_buffer_.data(), got);
  }
}

void GPFeedbackServiceServerSocket::DrainAndCloseAllConnections() {
  while (!connections_.empty()) {
    GPFeedbackServiceSocket* connection = connections_.begin()->second.get();
    SOCKET handle = connection->handle();
    DrainArrived(connection);
    if (connections_.count(handle) != 0)
      CloseConnection(connection);
  }
}
