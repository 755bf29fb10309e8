/*
 * Chooses the database driver from the form of the connection string alone, before anything is
 * opened.
 */
#include "tools/collector/sql_connection.h"

namespace glint::collector {

std::unique_ptr<SqlConnection> OpenSqlite(const std::string& path, std::string& error);
std::unique_ptr<SqlConnection> OpenPostgres(const std::string& conninfo, std::string& error);

// Whatever matches none of the PostgreSQL forms counts as SQLite, a bare file path included.
std::string DatabaseKind(const std::string& connection) {
  if (connection.starts_with("postgresql://") || connection.starts_with("postgres://") ||
      connection.find("dbname=") != std::string::npos ||
      connection.find("host=") != std::string::npos)
    return "postgresql";
  return "sqlite";
}

std::unique_ptr<SqlConnection> OpenDatabase(const std::string& connection, std::string& error) {
  if (DatabaseKind(connection) == "postgresql")
    return OpenPostgres(connection, error);
  // 7 is the length of "sqlite:", so "sqlite:/a/b.db" opens "/a/b.db".
  std::string path = connection.starts_with("sqlite:") ? connection.substr(7) : connection;
  // SQLite would take an empty name as a temporary database, and its data would be lost on
  // closing.
  if (path.empty()) {
    error = "no database file named";
    return nullptr;
  }
  return OpenSqlite(path, error);
}

}  // namespace glint::collector
