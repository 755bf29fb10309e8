// The receiver's socket classes: TCPSocket (one Winsock handle with its local address and port),
// GPFeedbackServiceSocket (an accepted player connection) and GPFeedbackServiceServerSocket (the
// listening socket and its select loop). Their constructors raise SocketError with a fixed text
// when no socket can be had; everything else reports failure by its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedback/receiver/socket_listeners.h"
#include "platform/winsock.h"

class SocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Starts Winsock 2.2 once per process (state: 0 not started or to be retried, 1 started, 2 failed
// for good). A start that grants another version is cleaned up and tried again next time.
void EnsureWinsockStarted();

class TCPSocket {
 public:
  // A new IPv4 stream socket for `address` and `port`; raises SocketError("Unable to get a valid
  // socket from the system") when none is obtained.
  TCPSocket(std::string address, std::uint16_t port);
  // An accepted connection; raises SocketError("Unable to get a valid socket for client") for
  // INVALID_SOCKET. Address and port are the connection's local end.
  explicit TCPSocket(SOCKET handle);
  TCPSocket(const TCPSocket&) = delete;
  TCPSocket& operator=(const TCPSocket&) = delete;
  virtual ~TCPSocket();

  const std::string& address() const { return address_; }
  SOCKET handle() const { return handle_; }
  std::uint16_t port() const { return port_; }

 protected:
  std::string address_;
  SOCKET handle_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

class GPFeedbackServiceSocket : public TCPSocket {
 public:
  explicit GPFeedbackServiceSocket(SOCKET handle);
  ~GPFeedbackServiceSocket() override = default;

  ISocketListener* listener() const { return listener_; }
  void SetListener(ISocketListener* listener) { listener_ = listener; }
  // The server's activity count at this connection's accept or latest receive: the smallest
  // is the connection idle longest.
  std::uint64_t last_activity() const { return last_activity_; }
  void Touch(std::uint64_t activity) { last_activity_ = activity; }

 private:
  ISocketListener* listener_;  // not owned
  std::uint64_t last_activity_ = 0;
};

class GPFeedbackServiceServerSocket : public TCPSocket {
 public:
  // A select set holds 64 handles; the listener takes one, so 63 connections are served at once.
  static constexpr int kSlotCount = 64;
  static constexpr int kReceiveBufferSize = 8192;

  GPFeedbackServiceServerSocket(std::string address, std::uint16_t port);
  ~GPFeedbackServiceServerSocket() override;

  void SetServerListener(IServerSocketListener* listener) { server_listener_ = listener; }

  // Binds to 127.0.0.1 and the stored port (0: the system chooses) and reads the bound port back.
  [[nodiscard]] bool Bind();
  // Listens with a backlog of 32 and puts the listening handle into the master set.
  [[nodiscard]] bool Listen();
  // One pass of the loop: waits until a handle is readable, accepts one pending connection, and
  // gives each readable connection one receive. False once a stop was asked for (the pass then
  // does nothing else); a failed wait is reported on standard output and the pass ends.
  [[nodiscard]] bool Poll();
  // Asks a Poll that is waiting, on any thread, to return false: wakes it with a connection of
  // its own to the listener.
  void RequestStop();
  // Ends a connection as if its peer had closed it (its listener's OnClose is called). Safe inside
  // the connection's own callbacks, which must not touch it afterwards.
  void CloseConnection(GPFeedbackServiceSocket* connection);
  // Ends every connection (each listener's OnClose is called).
  void CloseAllConnections();
  // The same, after giving each connection, without waiting, every byte that has already
  // arrived for it: a stop loses nothing a player had sent before it. Bounded by what the
  // listeners accept (a connection past its size cap is closed by its listener).
  void DrainAndCloseAllConnections();
  std::size_t ConnectionCount() const { return connections_.size(); }
  // Connections closed to make room for a new one because every slot was taken (readable from
  // any thread).
  std::uint32_t RefusedCount() const { return refused_.load(); }

 private:
  void AcceptOne();
  int FreeSlot() const;
  // Closes the connection idle longest (its listener's OnClose keeps what it sent); -1 when there
  // is none, else the slot it freed.
  int EvictIdlest();
  void ReceiveFrom(int slot);
  // Receives until nothing more has arrived or the connection is gone.
  void DrainArrived(GPFeedbackServiceSocket* connection);

  std::vector<char> receive_buffer_;
  IServerSocketListener* server_listener_;  // not owned
  fd_set working_set_{};
  fd_set master_set_{};
  SOCKET slots_[kSlotCount];
  int highest_slot_ = 0;
  std::map<SOCKET, std::unique_ptr<GPFeedbackServiceSocket>> connections_;
  std::uint64_t activity_ = 0;  // counts accepts and receives; orders connections by idleness
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> listening_port_{0};
  std::atomic<std::uint32_t> refused_{0};
};
