// The one writer: HTTP workers hand it received documents, it stores whatever has queued up in
// one transaction and tells each waiting worker whether its document is stored. One writer keeps
// SQLite free of lock contention, and batching makes one commit carry many documents.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "tools/collector/report_database.h"

namespace glint::collector {

class ReportWriter {
 public:
  explicit ReportWriter(std::unique_ptr<ReportDatabase> database);
  ~ReportWriter();  // stores what is queued, then ends the thread
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Queues the document and waits until its batch is committed: true when it is stored.
  [[nodiscard]] bool Store(Received received);
  // Queues the count of a refused document without waiting.
  void CountRejected(std::string day);

  // Documents one transaction carries at most; more wait for the next.
  static constexpr std::size_t kMaxBatch = 512;

 private:
  struct Pending {
    Received received;
    bool done = false;
    bool stored = false;
  };
  void Run();
  void Enqueue(std::shared_ptr<Pending> pending);

  std::unique_ptr<ReportDatabase> database_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable finished_;
  std::deque<std::shared_ptr<Pending>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace glint::collector
