// The one interface the collector's queries run on, so that the embedded database and the
// fleet's server share every statement. Statements use the numbered parameters $1, $2, ... in
// order of first use, which both databases read the same way; values go in as text or integers,
// rows come back as text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace glint::collector {

using SqlValue = std::variant<std::int64_t, std::string>;
using SqlRow = std::vector<std::string>;  // NULL reads as ""

class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs statements that take no parameters (schema changes, BEGIN, COMMIT). False on error.
  [[nodiscard]] virtual bool Execute(const std::string& sql) = 0;
  // Runs a statement with parameters, prepared once per text and reused. nullopt on error.
  [[nodiscard]] virtual std::optional<std::vector<SqlRow>> Run(
      const std::string& sql,
      const std::vector<SqlValue>& values) = 0;
  // The statement that begins a transaction that holds the schema lock from its start, so that
  // two collectors starting at once do not both migrate.
  virtual std::string BeginExclusive() const = 0;
  // The last error's text.
  virtual std::string Error() const = 0;
};

// "postgresql://..." or "postgres://..." or a libpq key=value string with "dbname=" or "host=":
// PostgreSQL; "sqlite:PATH" or a plain path: an SQLite file, created when missing.
[[nodiscard]] std::unique_ptr<SqlConnection> OpenDatabase(const std::string& connection,
                                                          std::string& error);
// Which kind the string names, for messages: "sqlite" or "postgresql".
std::string DatabaseKind(const std::string& connection);

}  // namespace glint::collector
