/*
 * Turns INI text into an ordered list of sections, each with its ordered key and value pairs, and
 * writes that list back as text. Parse fills the list line by line; reads and edits of single keys
 * go through Find, which ignores letter case and returns the first match. Comments, blank lines
 * and skipped lines are not stored, so text that passes through Parse and Serialize comes back
 * without them.
 */
#include "platform/machine/ini.h"

#include "platform/text.h"

namespace glint::machine {
namespace {

// Dropping '\r' lets text with CRLF line ends parse like any other; '\n' needs no case because
// Parse has already cut the line there.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
    text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

}  // namespace

IniDocument IniDocument::Parse(std::string_view text, std::vector<IniProblem>* problems) {
  IniDocument doc;
  // The nameless section is first, so keys above any header have a home and Serialize puts them
  // back above the headers.
  doc.sections_.push_back({"", {}});
  Section* current = &doc.sections_.back();
  int number = 0;
  auto problem = [&](std::string message) {
    if (problems != nullptr)
      problems->push_back({number, std::move(message)});
  };
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    // npos + 1 would wrap to 0 and read the last line again forever, hence the separate case.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';')
      continue;
    if (line.find('\0') != std::string_view::npos) {
      problem("the line holds NUL bytes (a damaged file)");
      continue;
    }
    // A lone "[" ends here too, so the next branch has at least two characters and its size() - 2
    // cannot wrap.
    if (line.front() == '[' && line.back() != ']') {
      problem("a section name without its closing ']'");
      continue;
    }
    if (line.front() == '[' && line.back() == ']') {
      std::string name(Trim(line.substr(1, line.size() - 2)));
      // A repeated header continues the earlier section instead of starting a second one.
      current = doc.Find(name);
      if (current == nullptr) {
        doc.sections_.push_back({name, {}});
        // push_back may move the sections, so the old pointer is dead and must be taken again.
        current = &doc.sections_.back();
      }
      continue;
    }
    // The first '=' splits the line: "a = b=c" gives key "a" and value "b=c".
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      problem("neither [section] nor key = value");
      continue;
    }
    std::string key(Trim(line.substr(0, eq)));
    if (key.empty()) {
      problem("a value without a key");
      continue;
    }
    std::string value(Trim(line.substr(eq + 1)));
    bool replaced = false;
    // For a repeated key the last value wins, in the place and spelling of the first.
    for (auto& entry : current->entries) {
      if (platform::EqualsIgnoreCase(entry.first, key)) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced)
      current->entries.emplace_back(std::move(key), std::move(value));
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out;
  for (const auto& section : sections_) {
    if (section.name.empty() && section.entries.empty())
      continue;
    if (!section.name.empty()) {
      if (!out.empty())
        out += "\n";
      out += "[" + section.name + "]\n";
    }
    for (const auto& [key, value] : section.entries)
      out += key + " = " + value + "\n";
  }
  return out;
}

IniDocument::Section* IniDocument::Find(std::string_view name) {
  for (auto& section : sections_) {
    if (platform::EqualsIgnoreCase(section.name, name))
      return &section;
  }
  return nullptr;
}

const IniDocument::Section* IniDocument::Find(std::string_view name) const {
  return const_cast<IniDocument*>(this)->Find(name);
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  const Section* found = Find(section);
  if (found == nullptr)
    return std::nullopt;
  for (const auto& entry : found->entries) {
    if (platform::EqualsIgnoreCase(entry.first, key))
      return entry.second;
  }
  return std::nullopt;
}

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  Section* found = Find(section);
  if (found == nullptr) {
    sections_.push_back({std::string(section), {}});
    found = &sections_.back();
  }
  for (auto& entry : found->entries) {
    if (platform::EqualsIgnoreCase(entry.first, key)) {
      entry.second = std::string(value);
      return;
    }
  }
  found->entries.emplace_back(std::string(key), std::string(value));
}

bool IniDocument::Remove(std::string_view section, std::string_view key) {
  Section* found = Find(section);
  if (found == nullptr)
    return false;
  for (auto it = found->entries.begin(); it != found->entries.end(); ++it) {
    if (platform::EqualsIgnoreCase(it->first, key)) {
      // erase invalidates the iterator, so the loop must not go on after it.
      found->entries.erase(it);
      return true;
    }
  }
  return false;
}

void IniDocument::RemoveSection(std::string_view section) {
  std::erase_if(sections_, [&](const Section& s) {
    // The nameless section stays, even when the name asked for is empty.
    return !s.name.empty() && platform::EqualsIgnoreCase(s.name, section);
  });
}

std::vector<std::pair<std::string, std::string>> IniDocument::Entries(
    std::string_view section) const {
  const Section* found = Find(section);
  return found == nullptr ? std::vector<std::pair<std::string, std::string>>{} : found->entries;
}

}  // namespace glint::machine
