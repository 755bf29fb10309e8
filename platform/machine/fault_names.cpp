#include "platform/machine/fault_names.h"

#include <algorithm>

namespace glint::machine {

// Made from the sources at build time (cmake/scan_fault_sites.cmake): a call or allocation site
// that asks the plan is in the table because it exists, so no list kept by hand can drift from
// the sites.
const std::vector<std::string_view>& FaultNames() {
  static const std::vector<std::string_view> names = {
#include "platform/machine/fault_names_table.inc"
  };
  return names;
}

bool IsKnownFaultName(std::string_view name) {
  const auto& names = FaultNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace glint::machine
