// Starting the servers that the collector's tests and benchmark run beside it (the collector,
// PostgreSQL, nginx): a child process with standard output and error in a log file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace glint::testing {

// Starts args[0] with `args`; when `user` is given and this process is root, the child first
// becomes that user and group. The child's pid, or -1.
pid_t SpawnLogged(const std::vector<std::string>& args,
                  const std::filesystem::path& log,
                  std::optional<std::pair<uid_t, gid_t>> user = std::nullopt);

// A whole file's bytes ("" when it cannot be read).
std::string ReadWholeFile(const std::filesystem::path& file);

}  // namespace glint::testing
