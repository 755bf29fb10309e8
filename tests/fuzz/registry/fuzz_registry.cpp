// Any bytes as a stored hive or an imported `.reg` file: the parser must neither crash nor
// accept something that the writer then cannot reproduce, and a hive written back must read
// back to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/advapi32/registry_format.h"
#include "platform/advapi32/registry_store.h"

using namespace glint::platform::registry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)ParseRegText(bytes);
  HiveData hive;
  if (!ParseHive(Hive::kLocalMachine, bytes, hive))
    return 0;
  std::string once = SerializeHive(Hive::kLocalMachine, hive);
  HiveData again;
  if (!ParseHive(Hive::kLocalMachine, once, again))
    std::abort();
  if (SerializeHive(Hive::kLocalMachine, again) != once)
    std::abort();
  return 0;
}
