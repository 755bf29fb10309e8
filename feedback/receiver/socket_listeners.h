// The two listener interfaces of the socket classes and their do-nothing defaults. A server socket
// tells its IServerSocketListener about each accepted connection; a connection tells its
// ISocketListener about received bytes and its end.
#pragma once

#include <cstdint>

class GPFeedbackServiceSocket;

class IServerSocketListener {
 public:
  virtual void OnAccept(GPFeedbackServiceSocket* connection) = 0;

 protected:
  ~IServerSocketListener() = default;
};

class ISocketListener {
 public:
  // `bytes` points into the server's receive buffer and is valid only during the call.
  virtual void OnReceive(GPFeedbackServiceSocket* connection,
                         const char* bytes,
                         std::int32_t length) = 0;
  virtual void OnClose(GPFeedbackServiceSocket* connection) = 0;

 protected:
  ~ISocketListener() = default;
};

class NullServerSocketListener final : public IServerSocketListener {
 public:
  void OnAccept(GPFeedbackServiceSocket*) override {}
  static NullServerSocketListener* Instance();
};

class NullSocketListener final : public ISocketListener {
 public:
  void OnReceive(GPFeedbackServiceSocket*, const char*, std::int32_t) override {}
  void OnClose(GPFeedbackServiceSocket*) override {}
  static NullSocketListener* Instance();
};
