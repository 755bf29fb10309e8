/*
 * Keeps running totals per day instead of the documents themselves. Store wraps a batch in one
 * transaction and StoreOne turns each document into upserts that add to the counters; Read sums
 * those counters over a range of days. Rows of one key are tied together by its digest, which
 * KeyDigest makes from the key's five texts.
 */
#include "tools/collector/report_database.h"

#include <openssl/evp.h>

#include <algorithm>

namespace glint::collector {
namespace {

// A conflict means the same five texts are already stored, so there is nothing to update.
const std::string kAddKey =
    "INSERT INTO report_keys (digest, os, os_type, player_version, render_mode, user_agent) "
    "VALUES ($1, $2, $3, $4, $5, $6) ON CONFLICT (digest) DO NOTHING";
// `excluded` is the row that was to be inserted: a day at 5 hits and 1 rejected, given (1, 0),
// becomes 6 and 1.
const std::string kAddDay =
    "INSERT INTO day_totals (day, hits, rejected) VALUES ($1, $2, $3) ON CONFLICT (day) DO "
    "UPDATE SET hits = day_totals.hits + excluded.hits, "
    "rejected = day_totals.rejected + excluded.rejected";
const std::string kAddKeyHit =
    "INSERT INTO key_hits (day, key_digest, hits) VALUES ($1, $2, 1) ON CONFLICT (day, "
    "key_digest) DO UPDATE SET hits = key_hits.hits + excluded.hits";
const std::string kAddItem =
    "INSERT INTO item_counts (day, key_digest, item, count) VALUES ($1, $2, $3, $4) ON CONFLICT "
    "(day, key_digest, item) DO UPDATE SET count = item_counts.count + excluded.count";
const std::string kAddLog =
    "INSERT INTO log_counts (day, key_digest, digest, text, count) VALUES ($1, $2, $3, $4, $5) "
    "ON CONFLICT (day, key_digest, digest) DO UPDATE SET count = log_counts.count + "
    "excluded.count";

// SUM over no rows is NULL, so COALESCE gives 0 for a range without reports.
const std::string kReadTotals =
    "SELECT COALESCE(SUM(hits), 0), COALESCE(SUM(rejected), 0) FROM day_totals "
    "WHERE day >= $1 AND day <= $2";
const std::string kReadItems =
    "SELECT item, SUM(count) FROM item_counts WHERE day >= $1 AND day <= $2 GROUP BY item";
const std::string kReadKeys =
    "SELECT k.os, k.os_type, k.player_version, k.render_mode, k.user_agent, SUM(h.hits) "
    "FROM key_hits h JOIN report_keys k ON k.digest = h.key_digest "
    "WHERE h.day >= $1 AND h.day <= $2 "
    "GROUP BY k.digest, k.os, k.os_type, k.player_version, k.render_mode, k.user_agent";
// Rows of one digest hold the same text, so MIN only picks it for the grouped row. Ordering ties
// by text keeps the cut made by LIMIT the same on each read.
const std::string kReadLogs =
    "SELECT MIN(text), SUM(count) AS total FROM log_counts WHERE day >= $1 AND day <= $2 "
    "GROUP BY digest ORDER BY total DESC, MIN(text) LIMIT $3";

std::int64_t Number(const std::string& text) {
  return text.empty() ? 0 : std::stoll(text);
}

}  // namespace

std::string TextDigest(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // Sixteen bytes give 32 digits, high half first: byte 167 becomes "a7".
  for (unsigned int i = 0; i < 16 && i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string KeyDigest(const ReportKey& key) {
  // Each text with its length in front, so that no two keys run together into one string.
  std::string joined;
  // "ab", "c" joins as "2:ab1:c" but "a", "bc" as "1:a2:bc". Changing the order or format here
  // would give stored keys new digests and split their counts.
  for (const std::string* text :
       {&key.os, &key.os_type, &key.player_version, &key.render_mode, &key.user_agent})
    joined += std::to_string(text->size()) + ":" + *text;
  return TextDigest(joined);
}

ReportDatabase::ReportDatabase(std::unique_ptr<SqlConnection> connection)
    : db_(std::move(connection)) {}

// Makes several writes that belong together, so it must run inside the transaction that Store
// opens; after false, the earlier writes still need the rollback.
bool ReportDatabase::StoreOne(const Received& received) {
  const std::string& day = received.day;
  if (received.rejected)
    return db_->Run(kAddDay, {day, std::int64_t{0}, std::int64_t{1}}).has_value();
  const Report& report = received.report;
  const ReportKey& key = report.key;
  std::string digest = KeyDigest(key);
  if (!db_->Run(kAddKey, {digest, key.os, key.os_type, key.player_version, key.render_mode,
                          key.user_agent}) ||
      !db_->Run(kAddDay, {day, std::int64_t{1}, std::int64_t{0}}) ||
      !db_->Run(kAddKeyHit, {day, digest}))
    return false;
  // Each item gets the whole shared count: items "1" and "GLM3" with event1 = 4 add 4 to both.
  for (const std::string& item : report.items) {
    if (!db_->Run(kAddItem, {day, digest, item, report.event1}))
      return false;
  }
  for (const std::string& text : report.logs) {
    if (!db_->Run(kAddLog, {day, digest, TextDigest(text), text, report.event2}))
      return false;
  }
  return true;
}

bool ReportDatabase::Store(const std::vector<const Received*>& batch) {
  if (!db_->Execute("BEGIN"))
    return false;
  for (const Received* received : batch) {
    if (!StoreOne(*received)) {
      (void)db_->Execute("ROLLBACK");
      return false;
    }
  }
  // A failed COMMIT can leave the transaction open, which would make the next BEGIN on this
  // connection fail; hence the rollback.
  if (db_->Execute("COMMIT"))
    return true;
  (void)db_->Execute("ROLLBACK");
  return false;
}

bool ReportDatabase::Read(const std::string& from,
                          const std::string& to,
                          std::size_t log_limit,
                          Summary& summary) {
  auto totals = db_->Run(kReadTotals, {from, to});
  auto items = db_->Run(kReadItems, {from, to});
  auto keys = db_->Run(kReadKeys, {from, to});
  auto logs = db_->Run(kReadLogs, {from, to, static_cast<std::int64_t>(log_limit)});
  if (!totals || totals->empty() || !items || !keys || !logs)
    return false;
  // Reached only when the four queries have succeeded, so a failed read leaves the caller's
  // summary as it was.
  summary = Summary();
  summary.hits = Number(totals->front()[0]);
  summary.rejected = Number(totals->front()[1]);
  for (const SqlRow& row : *items)
    summary.items[row[0]] = Number(row[1]);
  // Cells are taken by position: the column order of kReadKeys must match the field order of
  // ReportKey, with the sum last.
  for (const SqlRow& row : *keys)
    summary.keys.push_back({{row[0], row[1], row[2], row[3], row[4]}, Number(row[5])});
  for (const SqlRow& row : *logs)
    summary.logs.emplace_back(row[0], Number(row[1]));
  return true;
}

}  // namespace glint::collector
