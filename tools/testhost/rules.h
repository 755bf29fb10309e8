// What the test host does for a path beyond serving its folder. The rules file is read again
// for every request, so a test can change it while the host runs. One rule per line:
//
//   PATH status CODE           answer CODE (the file's content as body if it exists, else a
//                              small page)
//   PATH close-after BYTES     announce the whole file, send BYTES of it, close the connection
//   PATH stall                 never answer (until the host stops)
//   PATH stall-after BYTES     send headers and BYTES of the body, then never send more
//   PATH redirect LOCATION     answer 302 to LOCATION
//
// PATH is matched exactly, or as a prefix when it ends in "*". Blank lines and lines starting
// with "#" are ignored. The first matching rule wins.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace glint::testhost {

struct Rule {
  std::string path;
  std::string action;
  std::string argument;
};

std::optional<Rule> FindRule(const std::filesystem::path& rules_file, const std::string& path);

}  // namespace glint::testhost
