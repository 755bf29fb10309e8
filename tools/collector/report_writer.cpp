/*
 * Hands documents from many threads to one that talks to the database. Callers put a Pending on
 * the queue; Run takes up to kMaxBatch at a time, stores them and writes each result back into its
 * Pending, where Store is waiting for it. The mutex guards the queue, the stop flag and the
 * results, but not the database, which only Run uses.
 */
#include "tools/collector/report_writer.h"

#include <iostream>
#include <vector>

namespace glint::collector {

// The thread is declared last in the class, so the mutex, conditions and queue exist before Run
// touches them.
ReportWriter::ReportWriter(std::unique_ptr<ReportDatabase> database)
    : database_(std::move(database)), thread_([this] { Run(); }) {}

ReportWriter::~ReportWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_.notify_all();
  thread_.join();
}

void ReportWriter::Enqueue(std::shared_ptr<Pending> pending) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(pending));
  }
  work_.notify_one();
}

bool ReportWriter::Store(Received received) {
  auto pending = std::make_shared<Pending>();
  pending->received = std::move(received);
  Enqueue(pending);
  std::unique_lock lock(mutex_);
  finished_.wait(lock, [&] { return pending->done; });
  return pending->stored;
}

void ReportWriter::CountRejected(std::string day) {
  auto pending = std::make_shared<Pending>();
  pending->received.day = std::move(day);
  pending->received.rejected = true;
  Enqueue(std::move(pending));
}

void ReportWriter::Run() {
  while (true) {
    std::vector<std::shared_ptr<Pending>> batch;
    {
      std::unique_lock lock(mutex_);
      work_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty())
        return;  // stopping, and everything queued is stored
      while (!queue_.empty() && batch.size() < kMaxBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
    }
    std::vector<const Received*> documents;
    for (const auto& pending : batch)
      documents.push_back(&pending->received);
    // Runs without the lock, so callers can keep queuing while the database works.
    std::vector<bool> stored(batch.size(), database_->Store(documents));
    // One document the database refuses must not cost the others theirs: each goes alone.
    if (!stored.front() && batch.size() > 1) {
      for (std::size_t i = 0; i < batch.size(); ++i)
        stored[i] = database_->Store({documents[i]});
    }
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!stored[i])
          std::cerr << "glint-collector: storing a document failed: " << database_->Error() << "\n";
        batch[i]->done = true;
        batch[i]->stored = stored[i];
      }
    }
    // Waiters for different documents share this condition, so all must wake and check their own
    // done.
    finished_.notify_all();
  }
}

}  // namespace glint::collector
