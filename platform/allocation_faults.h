// Allocation sites that the fault plan can fail, for the code above the platform. Built for
// Windows there is no fault plan: every check is a constant false and compiles to nothing.
#pragma once

#include <string_view>

#ifdef _WIN32
namespace glint::machine {
constexpr bool AllocationFails(std::string_view) {
  return false;
}
}  // namespace glint::machine
#else
#include "platform/machine/fault_plan.h"
#endif
