/*
 * Runs a throwaway database server as a child process. The constructor makes a temporary folder
 * that holds the cluster, the log and the socket; Start then runs initdb to its end, launches the
 * server and polls it through libpq until it answers. The first step that fails ends Start with a
 * reason. pid_ is set only by the launch, and the destructor relies on it to stop the server, also
 * when Start failed after launching it, before it deletes the folder.
 */
#include "tests/collector/postgres_server.h"

#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "tests/collector/child_process.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// The port only becomes part of the socket's file name in the server's own folder, so servers in
// different folders can share it.
constexpr const char* kPort = "5433";

// The newest installed server's programs.
std::filesystem::path ServerBin() {
  std::filesystem::path best;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
    if (std::filesystem::exists(entry.path() / "bin" / "postgres") && entry.path() > best)
      best = entry.path();
  }
  return best.empty() ? best : best / "bin";
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives -1, so comparing with 0 catches crashes as well as error
  // exits.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

PostgresServer::PostgresServer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr)
    folder_ = pattern;
}

PostgresServer::~PostgresServer() {
  // The guard matters: kill() with -1 would signal every process it may reach. The wait comes
  // before the deletion because the server still writes to the folder while it shuts down.
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);  // fast shutdown
    Wait(pid_);
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool PostgresServer::Start(std::string& why_not) {
  std::filesystem::path bin = ServerBin();
  if (bin.empty()) {
    why_not = "PostgreSQL is not installed (Debian package postgresql)";
    return false;
  }
  uid_t uid = ::getuid();
  gid_t gid = ::getgid();
  if (uid == 0) {
    const passwd* user = ::getpwnam("postgres");
    if (user == nullptr) {
      why_not = "no unprivileged \"postgres\" system user to run the server as";
      return false;
    }
    uid = user->pw_uid;
    gid = user->pw_gid;
    // mkdtemp makes the folder accessible to its owner alone, so without this the postgres user
    // could not enter it.
    if (::chown(folder_.c_str(), uid, gid) != 0) {
      why_not = "cannot hand the folder to the postgres user";
      return false;
    }
  }
  std::filesystem::path data = folder_ / "data", log = folder_ / "server.log";
  pid_t init = SpawnLogged({(bin / "initdb").string(), "-D", data.string(), "-A", "trust", "-U",
                            "glint", "-E", "UTF8", "--locale=C", "--no-sync"},
                           log, std::make_pair(uid, gid));
  if (init < 0 || Wait(init) != 0) {
    why_not = "initdb failed (see " + log.string() + ")";
    return false;
  }
  pid_ = SpawnLogged({(bin / "postgres").string(), "-D", data.string(), "-k", folder_.string(),
                      "-p", kPort, "-c", "listen_addresses=", "-c", "fsync=off"},
                     log, std::make_pair(uid, gid));
  if (pid_ < 0) {
    why_not = "the server did not start";
    return false;
  }
  std::string info = ConnectionString();
  // A valid pid only shows that the child was launched; the server refuses connections until its
  // startup is done.
  if (!WaitUntil([&] { return PQping(info.c_str()) == PQPING_OK; }, std::chrono::seconds(60))) {
    why_not = "the server did not answer within 60 s";
    return false;
  }
  return true;
}

std::string PostgresServer::ConnectionString() const {
  return "host=" + folder_.string() + " port=" + kPort + " dbname=postgres user=glint";
}

}  // namespace glint::testing
