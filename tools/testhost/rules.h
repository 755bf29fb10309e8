// What the test host does for a path beyond serving its folder. The rules file is read again
// for every request, so a test can change it while the host runs. One rule per line:
//
//   PATH status CODE [nth=N]        answer CODE (the file's content as body if it exists, else a
//                                   small page)
//   PATH close [nth=N]              take the request, then close the connection without any answer
//   PATH close-after BYTES [nth=N]  announce the whole file, send BYTES of it, close the connection
//   PATH stall [nth=N]              never answer (until the host stops)
//   PATH stall-after BYTES [nth=N]  send headers and BYTES of the body, then never send more
//   PATH redirect LOCATION [nth=N]  answer 302 to LOCATION
//   PATH hold-until FILE [nth=N]    answer as without the rule, once the host file FILE exists
//
// PATH is matched exactly, or as a prefix when it ends in "*". With nth, the rule applies only to
// the Nth request (from 1, any method) for the requested path, counted since the host started:
// nth=2 (the second), nth=2-4 (the second to the fourth), nth=3- (the third and later ones). So
// "/upload status 500 nth=1" and "/upload close nth=2" fail the first two uploads and let the
// third through. Blank lines and lines starting with "#" are ignored. The first rule that
// applies wins.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace glint::testhost {

struct Rule {
  std::string path;
  std::string action;
  std::string argument;
  std::uint64_t first = 1;  // nth range, inclusive
  std::uint64_t last = UINT64_MAX;
};

// Parses one rule line; nullopt for blank lines, comments and lines it cannot read.
std::optional<Rule> ParseRule(const std::string& line);

// Counts the requests for each path and picks the rule for each request.
class RuleBook {
 public:
  explicit RuleBook(std::filesystem::path file) : file_(std::move(file)) {}
  // Counts this request for its path, then returns the rule that applies. Call exactly once
  // per request.
  std::optional<Rule> Match(const std::string& path);

 private:
  std::filesystem::path file_;
  std::mutex mutex_;
  std::map<std::string, std::uint64_t> counts_;  // by requested path
};

}  // namespace glint::testhost
