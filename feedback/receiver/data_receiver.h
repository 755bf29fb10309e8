// The receiver: listens on a system-chosen port of 127.0.0.1, publishes the port, and stores every
// player connection's bytes, unchanged and in order, in an intermediate file of its own named by a
// fresh UUID in today's intermediate folder. One thread serves every connection.
//
// Bounds, so that players cannot make the service use unbounded memory or disk:
// - memory: one 8 KiB receive buffer and at most 63 connections, each with a 32 KiB write buffer;
// - per connection: a connection whose stored bytes would exceed 5,253,120 bytes (the largest
//   intermediate file processing accepts) stops being stored, its file is removed (it could
//   never be processed) and the connection is closed;
// - per day: once today's intermediate folder holds 256 MiB or 4,096 files, further connections
//   are closed at once until the date changes (connections already open go on, each within its
//   own cap, so a day's folder stays below 256 MiB + 63 x 5,253,120 bytes);
// - at most 63 connections at once (what a select set can serve beside the listener): when all
//   are taken, a new connection closes the one idle longest, whose bytes stay as a complete
//   file, so idle or dripping holders cannot lock players out;
// - a connection's file is created with its first byte: one that sends nothing leaves no file
//   and does not count toward the day's caps.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "feedback/receiver/intermediate_file.h"
#include "feedback/receiver/sockets.h"

struct ReceiverLimits {
  std::uint64_t connection_bytes = 5253120;
  std::uint64_t day_bytes = 256ull * 1024 * 1024;
  std::uint32_t day_files = 4096;
};

class GPFeedbackServiceDataReceiver : public IServerSocketListener, public ISocketListener {
 public:
  // `today_intermediate_folder` returns today's dated intermediate folder (UTF-8), creating it;
  // `write_port_file` publishes the listening port for players and reports success.
  GPFeedbackServiceDataReceiver(std::function<std::string()> today_intermediate_folder,
                                std::function<bool(std::uint16_t port)> write_port_file,
                                ReceiverLimits limits = {});
  ~GPFeedbackServiceDataReceiver();

  // The receiver thread's body. Returns false at once when the listening socket cannot be set up
  // (no socket, bind or listen failed; no port file is written then), true after RequestStop once
  // every connection and file is closed. When the port file cannot be written the process ends
  // with exit status 1.
  bool Run();
  // From any thread: makes Run close its listener, every connection and every file, and return.
  void RequestStop();
  // The listening port once Run has published it, else 0.
  std::uint16_t port() const { return port_.load(); }
  // Connections closed since Run began to make room for a new one, 63 being open (diagnostics).
  std::uint32_t RefusedConnections();

  void OnAccept(GPFeedbackServiceSocket* connection) override;
  void OnReceive(GPFeedbackServiceSocket* connection,
                 const char* bytes,
                 std::int32_t length) override;
  void OnClose(GPFeedbackServiceSocket* connection) override;

 private:
  struct OpenFile {
    IntermediateFile file;
    std::string path;
  };
  // What today's folder already holds; counted again from the folder when the date changes.
  struct DayUse {
    std::string folder;
    std::uint64_t bytes = 0;
    std::uint32_t files = 0;
  };

  bool SetUp();
  void CountDay(const std::string& folder);
  bool DayIsFull() const;
  // Creates the connection's file when its first bytes arrive; false (the entry then gone, and
  // the connection closed when the day is full) when there is no file to write to.
  bool CreateOnFirstByte(GPFeedbackServiceSocket* connection, OpenFile& open);
  void DropOversized(GPFeedbackServiceSocket* connection, OpenFile& open);

  std::function<std::string()> today_intermediate_folder_;
  std::function<bool(std::uint16_t)> write_port_file_;
  ReceiverLimits limits_;
  std::mutex server_mutex_;  // guards server_socket_ against RequestStop from another thread
  std::unique_ptr<GPFeedbackServiceServerSocket> server_socket_;
  std::map<GPFeedbackServiceSocket*, std::unique_ptr<OpenFile>> files_;
  DayUse day_;
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::uint16_t> port_{0};
};
