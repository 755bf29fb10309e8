// Any bytes as mms.cfg content: the parser must neither crash nor keep duplicate keys, and a
// written file must read back to the same entries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "common/policy_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::list<PolicyEntry> entries = PolicyFile::ParseContent(bytes);
  std::set<std::string> keys;
  std::string rewritten;
  for (const auto& entry : entries) {
    if (!keys.insert(entry.key.str()).second || entry.key.empty() || entry.value.empty())
      std::abort();
    (void)ParsePolicyBool(entry.value.view());
    rewritten += entry.key.str() + "=" + entry.value.str() + "\r\n";
  }
  // What the writer produces parses back to the same list (keys and values hold no line
  // breaks, as the reader split on them).
  std::list<PolicyEntry> again = PolicyFile::ParseContent(rewritten);
  if (again.size() != entries.size())
    std::abort();
  auto a = entries.begin();
  for (auto b = again.begin(); b != again.end(); ++a, ++b) {
    if (!(a->key == b->key) || !(a->value == b->value))
      std::abort();
  }
  return 0;
}
