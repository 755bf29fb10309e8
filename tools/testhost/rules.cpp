#include "tools/testhost/rules.h"

#include <fstream>
#include <sstream>

namespace glint::testhost {

std::optional<Rule> FindRule(const std::filesystem::path& rules_file, const std::string& path) {
  if (rules_file.empty())
    return std::nullopt;
  std::ifstream in(rules_file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    Rule rule;
    if (!(words >> rule.path >> rule.action) || rule.path.starts_with("#"))
      continue;
    words >> rule.argument;
    bool prefix = rule.path.ends_with("*");
    bool matches =
        prefix ? path.starts_with(rule.path.substr(0, rule.path.size() - 1)) : path == rule.path;
    if (matches)
      return rule;
  }
  return std::nullopt;
}

}  // namespace glint::testhost
