#include "tools/collector/schema.h"

#include <vector>

namespace glint::collector {
namespace {

// Per day of receipt (UTC, "YYYY-MM-DD") and entry key. A key is stored once and named by a
// digest of its five texts, so that counts rows stay short and the unique index stays within
// what an index entry may hold whatever the texts' length. Counts add up in 64 bits.
const std::vector<std::vector<const char*>> kMigrations = {
    // 1: the first release.
    {
        "CREATE TABLE report_keys (digest TEXT PRIMARY KEY, os TEXT NOT NULL, "
        "os_type TEXT NOT NULL, player_version TEXT NOT NULL, render_mode TEXT NOT NULL, "
        "user_agent TEXT NOT NULL)",
        // Documents per day: stored report hits and refused documents.
        "CREATE TABLE day_totals (day TEXT PRIMARY KEY, hits BIGINT NOT NULL, "
        "rejected BIGINT NOT NULL)",
        // Stored report hits per day and key.
        "CREATE TABLE key_hits (day TEXT NOT NULL, key_digest TEXT NOT NULL "
        "REFERENCES report_keys(digest), hits BIGINT NOT NULL, PRIMARY KEY (day, key_digest))",
        // An item's count: the sum of event1 over the hits that list it.
        "CREATE TABLE item_counts (day TEXT NOT NULL, key_digest TEXT NOT NULL "
        "REFERENCES report_keys(digest), item TEXT NOT NULL, count BIGINT NOT NULL, "
        "PRIMARY KEY (day, key_digest, item))",
        // A log text's count: the event2 of the hit that carries it (summed over the day's hits).
        "CREATE TABLE log_counts (day TEXT NOT NULL, key_digest TEXT NOT NULL "
        "REFERENCES report_keys(digest), digest TEXT NOT NULL, text TEXT NOT NULL, "
        "count BIGINT NOT NULL, PRIMARY KEY (day, key_digest, digest))",
    },
};

bool CurrentVersion(SqlConnection& db, int& version) {
  auto rows = db.Run("SELECT COALESCE(MAX(version), 0) FROM schema_version", {});
  if (!rows || rows->empty())
    return false;
  version = std::stoi(rows->front().front());
  return true;
}

bool ApplyOne(SqlConnection& db, int target, std::string& error) {
  if (!db.Execute(db.BeginExclusive())) {
    error = db.Error();
    return false;
  }
  int version = 0;
  bool ok = CurrentVersion(db, version);
  // Another collector may have migrated while this one waited for the lock.
  if (ok && version < target) {
    for (const char* statement : kMigrations[static_cast<std::size_t>(target - 1)]) {
      if (!(ok = db.Execute(statement)))
        break;
    }
    ok = ok && db.Run("INSERT INTO schema_version (version) VALUES ($1)", {std::int64_t{target}})
                   .has_value();
  }
  if (!ok) {
    error = db.Error();
    (void)db.Execute("ROLLBACK");
    return false;
  }
  if (!db.Execute("COMMIT")) {
    error = db.Error();
    return false;
  }
  return true;
}

}  // namespace

int SchemaVersion() {
  return static_cast<int>(kMigrations.size());
}

bool Migrate(SqlConnection& db, std::string& error) {
  if (!db.Execute("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)")) {
    error = db.Error();
    return false;
  }
  int version = 0;
  if (!CurrentVersion(db, version)) {
    error = db.Error();
    return false;
  }
  if (version > SchemaVersion()) {
    error = "the database has schema version " + std::to_string(version) +
            ", newer than this "
            "collector's " +
            std::to_string(SchemaVersion());
    return false;
  }
  for (int target = version + 1; target <= SchemaVersion(); ++target) {
    if (!ApplyOne(db, target, error))
      return false;
  }
  return true;
}

}  // namespace glint::collector
