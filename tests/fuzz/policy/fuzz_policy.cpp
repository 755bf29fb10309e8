// Any bytes as mms.cfg content: the parser must neither crash nor keep duplicate keys, and a
// save that sets keys must change what the file says for those keys only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "common/policy_file.h"

namespace {

std::map<std::string, std::string> Read(std::string_view file) {
  if (file.substr(0, 3) == "\xEF\xBB\xBF")
    file.remove_prefix(3);
  std::map<std::string, std::string> values;
  std::set<std::string> keys;
  for (const auto& entry : PolicyFile::ParseContent(file)) {
    if (!keys.insert(entry.key.str()).second || entry.key.empty() || entry.value.empty())
      std::abort();
    (void)ParsePolicyBool(entry.value.view());
    values[entry.key.str()] = entry.value.str();
  }
  return values;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> before = Read(bytes);
  // One key the switches write, and one the file already has (when it has any).
  std::list<PolicyEntry> changes = {{"SilentAutoUpdateEnable", "0"}};
  if (!before.empty() && before.begin()->first != "SilentAutoUpdateEnable")
    changes.push_back({before.begin()->first, "1"});
  std::map<std::string, std::string> expected = before;
  for (const auto& change : changes)
    expected[change.key.str()] = change.value.str();
  if (Read(PolicyFile::EditedContent(bytes, changes)) != expected)
    std::abort();
  return 0;
}
