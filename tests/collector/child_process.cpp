/*
 * Forks a child that can change user, appends its output to a log and then becomes the given
 * program; a second helper reads such files back whole.
 */
#include "tests/collector/child_process.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace glint::testing {

pid_t SpawnLogged(const std::vector<std::string>& args,
                  const std::filesystem::path& log,
                  std::optional<std::pair<uid_t, gid_t>> user) {
  pid_t pid = ::fork();
  if (pid != 0)
    return pid;
  // The group changes first, since setgid would be refused once the process is no longer root.
  // Exit code 126 means this step failed, 127 that execv did.
  if (user && ::getuid() == 0 && (::setgid(user->second) != 0 || ::setuid(user->first) != 0))
    ::_exit(126);
  // A test that dies leaves no server behind (set after the change of user, which clears it).
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  FILE* out = std::freopen(log.c_str(), "a", stdout);
  if (out != nullptr)
    ::dup2(::fileno(stdout), 2);
  std::vector<char*> argv;
  for (const auto& arg : args)
    argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace glint::testing
