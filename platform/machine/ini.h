// A small INI document ([section] and key = value lines) that keeps the order of sections and
// keys, so that the machine tool rewrites a profile the way a person wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace glint::machine {

// A line the parser had to skip: its number (from 1) and what is wrong with it.
struct IniProblem {
  int line = 0;
  std::string message;
};

class IniDocument {
 public:
  // Lines that are neither blank, a comment, a [section] nor key = value are skipped; with
  // `problems`, each is reported there.
  static IniDocument Parse(std::string_view text, std::vector<IniProblem>* problems = nullptr);
  std::string Serialize() const;

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  bool Remove(std::string_view section, std::string_view key);
  void RemoveSection(std::string_view section);
  // Keys of a section in order (empty when the section does not exist).
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;

 private:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;
  };
  Section* Find(std::string_view name);
  const Section* Find(std::string_view name) const;
  std::vector<Section> sections_;
};

}  // namespace glint::machine
