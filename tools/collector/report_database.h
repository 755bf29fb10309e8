// What the collector writes and reads, over either database: a batch of received documents in
// one transaction, and the per-day aggregate over a range of days for the dashboard.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/collector/report.h"
#include "tools/collector/sql_connection.h"

namespace glint::collector {

// One received document: a report that was stored, or a refused one (counted, nothing kept).
struct Received {
  std::string day;  // of receipt, UTC, "YYYY-MM-DD"
  bool rejected = false;
  Report report;  // only when not rejected
};

// The aggregate of a range of days, as the dashboard and the exports show it.
struct Summary {
  std::int64_t hits = 0;
  std::int64_t rejected = 0;
  std::map<std::string, std::int64_t> items;  // item name -> sum of event1
  struct KeyHits {
    ReportKey key;
    std::int64_t hits = 0;
  };
  std::vector<KeyHits> keys;
  std::vector<std::pair<std::string, std::int64_t>> logs;  // commonest first
};

class ReportDatabase {
 public:
  explicit ReportDatabase(std::unique_ptr<SqlConnection> connection);

  // Writes the batch in one transaction; false (nothing written) on a database error.
  [[nodiscard]] bool Store(const std::vector<const Received*>& batch);
  // Days from `from` to `to` inclusive ("YYYY-MM-DD"); at most `log_limit` log texts.
  [[nodiscard]] bool Read(const std::string& from,
                          const std::string& to,
                          std::size_t log_limit,
                          Summary& summary);
  std::string Error() const { return db_->Error(); }

 private:
  bool StoreOne(const Received& received);

  std::unique_ptr<SqlConnection> db_;
};

// A short digest naming a text (or the key's five texts) in the tables: 32 hex digits of SHA-256.
std::string TextDigest(const std::string& text);
std::string KeyDigest(const ReportKey& key);

}  // namespace glint::collector
