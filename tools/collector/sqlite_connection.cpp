// The embedded database: one SQLite file in WAL mode (readers of the dashboard do not block the
// writer), prepared statements kept for the connection's life.
#include <sqlite3.h>

#include <map>

#include "tools/collector/sql_connection.h"

namespace glint::collector {
namespace {

struct StatementFree {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
struct DatabaseClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

class SqliteConnection : public SqlConnection {
 public:
  bool Open(const std::string& path, std::string& error) {
    sqlite3* db = nullptr;
    int status =
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    db_.reset(db);
    if (status != SQLITE_OK) {
      error = db ? sqlite3_errmsg(db) : "out of memory";
      return false;
    }
    // A busy database (another process reading) is waited for, not failed at once.
    sqlite3_busy_timeout(db, 10000);
    // WAL: readers and the one writer do not block each other; NORMAL is durable across a crash
    // of the collector and loses at most the last commits on a power cut.
    if (!Execute("PRAGMA journal_mode=WAL") || !Execute("PRAGMA synchronous=NORMAL") ||
        !Execute("PRAGMA foreign_keys=ON")) {
      error = Error();
      return false;
    }
    return true;
  }

  bool Execute(const std::string& sql) override {
    return sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  std::optional<std::vector<SqlRow>> Run(const std::string& sql,
                                         const std::vector<SqlValue>& values) override {
    sqlite3_stmt* statement = Prepared(sql);
    if (statement == nullptr)
      return std::nullopt;
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    for (std::size_t i = 0; i < values.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      int status =
          std::holds_alternative<std::int64_t>(values[i])
              ? sqlite3_bind_int64(statement, index, std::get<std::int64_t>(values[i]))
              : sqlite3_bind_text(statement, index, std::get<std::string>(values[i]).data(),
                                  static_cast<int>(std::get<std::string>(values[i]).size()),
                                  SQLITE_STATIC);
      if (status != SQLITE_OK)
        return std::nullopt;
    }
    std::vector<SqlRow> rows;
    int status;
    while ((status = sqlite3_step(statement)) == SQLITE_ROW) {
      SqlRow row;
      for (int column = 0; column < sqlite3_column_count(statement); ++column) {
        const unsigned char* text = sqlite3_column_text(statement, column);
        int length = sqlite3_column_bytes(statement, column);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                         static_cast<std::size_t>(length));
      }
      rows.push_back(std::move(row));
    }
    sqlite3_reset(statement);
    if (status != SQLITE_DONE)
      return std::nullopt;
    return rows;
  }

  std::string BeginExclusive() const override { return "BEGIN IMMEDIATE"; }
  std::string Error() const override { return sqlite3_errmsg(db_.get()); }

 private:
  sqlite3_stmt* Prepared(const std::string& sql) {
    auto found = statements_.find(sql);
    if (found != statements_.end())
      return found->second.get();
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v3(db_.get(), sql.c_str(), static_cast<int>(sql.size()),
                           SQLITE_PREPARE_PERSISTENT, &statement, nullptr) != SQLITE_OK)
      return nullptr;
    statements_[sql].reset(statement);
    return statement;
  }

  // Statements are finalized before the database closes (members go in reverse order).
  std::unique_ptr<sqlite3, DatabaseClose> db_;
  std::map<std::string, std::unique_ptr<sqlite3_stmt, StatementFree>> statements_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error) {
  auto connection = std::make_unique<SqliteConnection>();
  if (!connection->Open(path, error))
    return nullptr;
  return connection;
}

}  // namespace glint::collector
