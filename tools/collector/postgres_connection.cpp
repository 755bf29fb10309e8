// A fleet's database: PostgreSQL through libpq. Every collector of a fleet keeps one connection;
// statements are prepared on it once by name and values travel as text, typed by the server from
// the statement.
#include <libpq-fe.h>

#include <map>

#include "tools/collector/sql_connection.h"

namespace glint::collector {
namespace {

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultClear>;
struct ConnectionFinish {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};

class PostgresConnection : public SqlConnection {
 public:
  bool Open(const std::string& conninfo, std::string& error) {
    connection_.reset(PQconnectdb(conninfo.c_str()));
    if (!connection_ || PQstatus(connection_.get()) != CONNECTION_OK) {
      error = connection_ ? PQerrorMessage(connection_.get()) : "out of memory";
      return false;
    }
    // Notices (such as "relation already exists, skipping") are not errors.
    PQsetNoticeProcessor(
        connection_.get(), [](void*, const char*) {}, nullptr);
    return true;
  }

  bool Execute(const std::string& sql) override {
    Result result(PQexec(connection_.get(), sql.c_str()));
    return Succeeded(result.get());
  }

  std::optional<std::vector<SqlRow>> Run(const std::string& sql,
                                         const std::vector<SqlValue>& values) override {
    const std::string* name = Prepared(sql);
    if (name == nullptr)
      return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const SqlValue& value : values) {
      texts.push_back(std::holds_alternative<std::int64_t>(value)
                          ? std::to_string(std::get<std::int64_t>(value))
                          : std::get<std::string>(value));
    }
    std::vector<const char*> pointers;
    std::vector<int> lengths, formats;
    for (const std::string& text : texts) {
      pointers.push_back(text.c_str());
      lengths.push_back(static_cast<int>(text.size()));
      formats.push_back(0);
    }
    Result result(PQexecPrepared(connection_.get(), name->c_str(), static_cast<int>(texts.size()),
                                 pointers.data(), lengths.data(), formats.data(), 0));
    if (!Succeeded(result.get()))
      return std::nullopt;
    std::vector<SqlRow> rows;
    for (int row = 0; row < PQntuples(result.get()); ++row) {
      SqlRow cells;
      for (int column = 0; column < PQnfields(result.get()); ++column)
        cells.emplace_back(PQgetvalue(result.get(), row, column),
                           static_cast<std::size_t>(PQgetlength(result.get(), row, column)));
      rows.push_back(std::move(cells));
    }
    return rows;
  }

  // The lock is taken on the version table itself, which the first statement of a migration run
  // creates; a second collector waits here until the first has committed.
  std::string BeginExclusive() const override {
    return "BEGIN; LOCK TABLE schema_version IN ACCESS EXCLUSIVE MODE";
  }
  std::string Error() const override { return PQerrorMessage(connection_.get()); }

 private:
  static bool Succeeded(PGresult* result) {
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
  }

  const std::string* Prepared(const std::string& sql) {
    auto found = names_.find(sql);
    if (found != names_.end())
      return &found->second;
    std::string name = "s" + std::to_string(names_.size() + 1);
    Result result(PQprepare(connection_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!Succeeded(result.get()))
      return nullptr;
    return &names_.emplace(sql, name).first->second;
  }

  std::unique_ptr<PGconn, ConnectionFinish> connection_;
  std::map<std::string, std::string> names_;
};

}  // namespace

std::unique_ptr<SqlConnection> OpenPostgres(const std::string& conninfo, std::string& error) {
  auto connection = std::make_unique<PostgresConnection>();
  if (!connection->Open(conninfo, error))
    return nullptr;
  return connection;
}

}  // namespace glint::collector
