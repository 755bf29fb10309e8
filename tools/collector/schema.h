// The collector's tables and their versions. Version 1 is the first release; a later release adds
// a migration at the end of the list and never edits one that has shipped. Both databases run the
// same statements.
#pragma once

#include <string>

#include "tools/collector/sql_connection.h"

namespace glint::collector {

// The version this build writes.
int SchemaVersion();

// Brings the database to SchemaVersion(), each migration in its own transaction under the schema
// lock. False (with `error`) on a database error, or when the database is newer than this build.
[[nodiscard]] bool Migrate(SqlConnection& db, std::string& error);

}  // namespace glint::collector
