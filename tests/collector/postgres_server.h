// A PostgreSQL server from Debian's packages for one test suite: a fresh cluster in a temporary
// folder, run as the unprivileged "postgres" system user when the test runs as root, reachable
// only through a Unix socket in that folder. Available() is false (with the reason) where the
// packages are not installed.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace glint::testing {

class PostgresServer {
 public:
  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Creates the cluster and starts the server (deadline 60 s); false with `why_not`.
  [[nodiscard]] bool Start(std::string& why_not);
  // A libpq connection string for the server's "postgres" database.
  std::string ConnectionString() const;

 private:
  std::filesystem::path folder_;
  pid_t pid_ = -1;
};

}  // namespace glint::testing
