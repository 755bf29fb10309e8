/*
 * Decides which rule, if any, applies to a request. Match parses the file into a list of its own,
 * takes the next number for the path from the shared counter map, and returns the first rule in
 * file order whose pattern and nth range both fit.
 */
#include "tools/testhost/rules.h"

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

namespace glint::testhost {
namespace {

bool ParseCount(std::string_view text, std::uint64_t& value) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be digits: "2x" stops early and is refused, and so is 0, since requests
  // count from 1.
  return error == std::errc() && end == text.data() + text.size() && value > 0;
}

// "N", "N-M" or "N-".
bool ParseNth(std::string_view text, Rule& rule) {
  std::size_t dash = text.find('-');
  if (dash == std::string_view::npos)
    return ParseCount(text, rule.first) && (rule.last = rule.first, true);
  if (!ParseCount(text.substr(0, dash), rule.first))
    return false;
  std::string_view rest = text.substr(dash + 1);
  // "3-" sets first to 3 and leaves last at its default maximum, so the range stays open.
  if (rest.empty())
    return true;
  return ParseCount(rest, rule.last) && rule.last >= rule.first;
}

bool PathMatches(const std::string& pattern, const std::string& path) {
  bool prefix = pattern.ends_with("*");
  // A lone "*" leaves an empty prefix, which matches every path.
  return prefix ? path.starts_with(pattern.substr(0, pattern.size() - 1)) : path == pattern;
}

}  // namespace

std::optional<Rule> ParseRule(const std::string& line) {
  std::istringstream words(line);
  Rule rule;
  if (!(words >> rule.path >> rule.action) || rule.path.starts_with("#"))
    return std::nullopt;
  std::string word;
  while (words >> word) {
    if (word.starts_with("nth=")) {
      if (!ParseNth(std::string_view(word).substr(4), rule))
        return std::nullopt;
    } else if (rule.argument.empty()) {
      rule.argument = word;
    } else {
      return std::nullopt;
    }
  }
  return rule;
}

std::optional<Rule> RuleBook::Match(const std::string& path) {
  std::vector<Rule> rules;
  std::ifstream in(file_);  // no rules file: no rules, but requests are still counted
  std::string line;
  while (std::getline(in, line)) {
    if (auto rule = ParseRule(line))
      rules.push_back(*rule);
  }
  std::uint64_t n = 0;
  {
    // The number is copied out under the lock, so simultaneous requests for one path get different
    // numbers.
    std::lock_guard lock(mutex_);
    n = ++counts_[path];
  }
  for (const auto& rule : rules) {
    if (PathMatches(rule.path, path) && n >= rule.first && n <= rule.last)
      return rule;
  }
  return std::nullopt;
}

}  // namespace glint::testhost
