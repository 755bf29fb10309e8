// The names the fault plan can fail: every emulated Windows call and COM method that asks the
// plan, and every allocation site of the programs ("alloc:NAME"), gathered from the sources at
// build time. A plan entry with another name would never fire, so the machine tool refuses it
// and the machine check reports it.
#pragma once

#include <string_view>
#include <vector>

namespace glint::machine {

// The Windows calls first, then the allocation sites, each group sorted.
const std::vector<std::string_view>& FaultNames();
bool IsKnownFaultName(std::string_view name);

}  // namespace glint::machine
