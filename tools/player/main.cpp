// glint-player: plays running players for tests, the demo and benchmarks. Finds the feedback
// service's port in a user's port file on the emulated machine, connects, and sends AMF3 analytics
// sessions, raw bytes from a file or garbage, on one or many connections at once.
#include <csignal>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/api_text.h"
#include "common/wide_text.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "tools/cli/cli.h"
#include "tools/player/connections.h"
#include "tools/player/port_file.h"
#include "tools/player/session_stream.h"

namespace {

using glint::player::ConnectionResult;

// A signal handler may do very little; writing a volatile sig_atomic_t is among the things it may
// do.
volatile std::sig_atomic_t g_stop = 0;

// Only the `released` callback in main looks at the flag, and only held connections call that. A
// signal during sending therefore does not cut the payload short; it takes effect once the hold
// begins.
void OnSignal(int) {
  g_stop = 1;
}

// DefineOptions binds the options to these fields, so the object must outlive parsing. The initial
// values are the defaults that the help text names.
struct Options {
  std::string port_file;
  std::string user;
  // 0 means that --port was not given; its range check starts at 1, so a user cannot pass 0.
  int port = 0;
  glint::player::SessionPlan sessions;
  int connections = 1;
  std::uint64_t rate = 0;
  std::string raw_file;
  // 0 here and in `size` means not given, which is why both options refuse 0.
  std::uint64_t garbage = 0;
  std::uint64_t size = 0;
  // The largest value stands for no cut, as in SendPlan.
  std::uint64_t cut_after = UINT64_MAX;
  bool hold = false;
  std::string hold_until;
  unsigned seed = 1;
};

void DefineOptions(CLI::App& app, Options& o) {
  auto* where = app.add_option_group("receiver", "Where to connect (exactly one)");
  where->add_option("--port-file", o.port_file,
                    "Read the port from this port file (a Windows path on the machine)");
  where->add_option("--user", o.user,
                    "Read the port file of this user: C:\\Users\\NAME\\AppData\\Roaming (Local "
                    "when the policy file sets EnableLocalAppData; Application Data on Windows "
                    "XP)\\Quillmark\\Glint Player\\.feedback.cfg");
  where->add_option("--port", o.port, "Connect to this loopback port directly")
      ->check(CLI::Range(1, 65535));
  where->require_option(1);

  // 0 is allowed here, unlike for --connections, which needs at least one.
  app.add_option("--sessions", o.sessions.sessions, "Analytics sessions per connection (1)")
      ->check(CLI::Range(0, 10000000));
  app.add_option("--records", o.sessions.api_records, "API records per session (10)")
      ->check(CLI::Range(0, 10000000));
  app.add_option("--api", o.sessions.apis,
                 "API name for the API records, repeatable; used in turn (five built-in names)");
  app.add_option("--log", o.sessions.logs, "Log text sent once per session, repeatable");
  app.add_option("--user-agent", o.sessions.user_agent, "User agent of every session");
  app.add_option("--player-version", o.sessions.player_version, "Player version of every session");
  app.add_option("--wmode", o.sessions.wmode, "Render mode of every session");
  app.add_option("--raw", o.raw_file, "Send the bytes of this host file instead of sessions")
      ->check(glint::tools::cli::ReadableFile());
  // The upper bound is 4 GiB. Payload builds all the bytes in memory before anything is sent.
  app.add_option("--garbage", o.garbage, "Send this many random bytes instead of sessions")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
  app.add_option("--size", o.size, "Repeat (or cut) the bytes to exactly this many per connection")
      ->check(CLI::Range(std::uint64_t{1}, std::uint64_t{1} << 32));
  app.add_option("--seed", o.seed, "Seed of --garbage (1)");
  app.add_option("--connections", o.connections, "Connections at once, each sending the bytes (1)")
      ->check(CLI::Range(1, 1000));
  app.add_option("--rate", o.rate, "Bytes per second per connection (0: no limit)");
  app.add_option("--cut-after", o.cut_after,
                 "Disconnect after this many bytes, even in the middle of a record");
  app.add_flag("--hold", o.hold,
               "After sending, keep the connections open until interrupted (SIGINT/SIGTERM)");
  app.add_option("--hold-until", o.hold_until,
                 "After sending, keep the connections open until this file exists (a Windows "
                 "path on the machine)");
  // With the pair refused here, the order in which Payload tests the two does not matter to a
  // user.
  app.get_option("--raw")->excludes("--garbage");
  app.footer(
      "Each connection ends by closing its sending side and waiting for the receiver to close; "
      "the summary line counts connections served, closed by the receiver (reset, or closed "
      "while held) and failed (not connected, or not closed by the receiver in time). Exit "
      "status: 0 when every connection was served, 1 otherwise, 2 on a usage error.");
}

// Builds the bytes once; every connection sends this same buffer. A raw file comes first, then
// garbage, and sessions are what is left when neither was asked for.
std::vector<char> Payload(const Options& o) {
  std::vector<char> bytes;
  if (!o.raw_file.empty()) {
    std::ifstream in(o.raw_file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else if (o.garbage > 0) {
    // The generator's sequence is fixed by the C++ standard, so the same seed and count give the
    // same bytes on every run.
    std::mt19937 random(o.seed);
    bytes.resize(o.garbage);
    for (char& byte : bytes)
      byte = static_cast<char>(random() & 0xFF);
  } else {
    bytes = glint::player::EncodeSessions(o.sessions);
  }
  // Empty input stays empty whatever --size says: there is nothing to repeat, and the modulo below
  // would divide by zero.
  if (o.size > 0 && !bytes.empty()) {
    // Kept from before the resize, as the length of the pattern. "abc" with size 8 becomes
    // "abcabcab"; with size 2 the resize cuts it to "ab" and the loop does nothing.
    std::size_t original = bytes.size();
    bytes.resize(o.size);
    for (std::size_t i = original; i < bytes.size(); ++i)
      bytes[i] = bytes[i % original];
  }
  return bytes;
}

// Asks through the Windows call, so the path is looked up on the emulated machine and not on the
// host. A directory counts as existing too.
bool FileExists(const std::string& windows_path) {
  return GetFileAttributesW(ApiText(Utf8ToWide(windows_path))) != INVALID_FILE_ATTRIBUTES;
}

int Report(const std::vector<ConnectionResult>& results) {
  // Each connection lands in exactly one of the three counts, so they add up to the number of
  // results. The receiver's close is tested before the problem text because a send that hits a
  // reset sets both, and it should count as closed.
  int served = 0, closed = 0, failed = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ConnectionResult& r = results[i];
    // Includes what a connection sent before it was cut off or failed.
    bytes += r.sent;
    if (!r.connected)
      ++failed;
    else if (r.closed_by_receiver)
      ++closed;
    else if (r.problem.empty())
      ++served;
    else
      ++failed;
    // Also printed for a connection counted as closed, if its send failed. Numbers start at 1.
    if (!r.problem.empty())
      std::cout << "connection " << i + 1 << ": " << r.problem << "\n";
  }
  std::cout << "glint-player: " << results.size() << " connections, " << served << " served, "
            << closed << " closed by the receiver, " << failed << " failed, " << bytes
            << " bytes sent\n";
  // A connection that the receiver closed during a hold also makes the status 1.
  return served == static_cast<int>(results.size()) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Plays running Glint Players: sends analytics sessions to the feedback service's "
      "loopback receiver on the emulated machine (GLINT_MACHINE)."};
  glint::tools::cli::Configure(app, "glint-player");
  Options o;
  DefineOptions(app, o);
  // A value means that the process should end now with that status.
  if (auto code = glint::tools::cli::Parse(app, argc, argv))
    return *code;
  // Checked before the process joins the machine, which would otherwise start one in the folder.
  if (!glint::machine::IsMachine(glint::machine::Root())) {
    std::cerr << "glint-player: " << glint::machine::NoMachineMessage(glint::machine::Root())
              << "\n";
    return glint::tools::cli::kExitUsage;
  }
  // Has to come before the port file is read, since that file lies on the emulated machine.
  glint::platform::InitializeProcess({"glint-player", false});
  // A fault plan aims at the service; the player reading the port file is not its target.
  glint::machine::DisableFaultsInThisProcess();
  // The range check on --port makes this cast lossless.
  std::uint16_t port = static_cast<std::uint16_t>(o.port);
  if (port == 0) {
    // The option group demands exactly one of the three sources, so with no port and no port file
    // it is the user that was given.
    std::string path = o.port_file.empty() ? glint::player::UserPortFilePath(o.user) : o.port_file;
    std::string problem;
    auto found = glint::player::ReadPortFile(path, problem);
    if (!found) {
      return glint::tools::cli::Failure("glint-player", problem);
    }
    port = *found;
  }
  // The plan only points at this vector. That holds because RunConnections joins its threads
  // before it returns.
  std::vector<char> payload = Payload(o);
  // Installed only once the payload is ready. From here on the two signals end a hold instead of
  // the process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  glint::player::SendPlan plan;
  plan.port = port;
  plan.payload = &payload;
  plan.connections = o.connections;
  plan.bytes_per_second = o.rate;
  plan.cut_after = o.cut_after;
  // --hold-until implies a hold, so --hold need not be given with it.
  plan.hold = o.hold || !o.hold_until.empty();
  std::string hold_until = o.hold_until;
  // Every held connection calls this from its own thread, about every 20 ms, so it must stay cheap
  // and must not change shared state. A signal ends the hold even when a file is being waited for.
  plan.released = [hold_until] {
    return g_stop != 0 || (!hold_until.empty() && FileExists(hold_until));
  };
  return Report(glint::player::RunConnections(plan));
}
