// Named steps of a program at which the fault plan can end the process at once, as a crash or
// a kill at that instant would (tests of what a crash leaves behind). A step asks the plan with
// its literal name, "step:Name", and the entry's error code becomes the exit code:
//
//   glint::machine::EndProcessIfPlanned(glint::machine::CheckFault("step:Name"));
//
// Built for Windows there is no fault plan: the check is a constant and compiles to nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#ifdef _WIN32
namespace glint::machine {
constexpr std::optional<std::uint32_t> CheckFault(std::string_view, std::u16string_view = {}) {
  return std::nullopt;
}
constexpr void EndProcessIfPlanned(std::optional<std::uint32_t>) {}
}  // namespace glint::machine
#else
#include "platform/machine/fault_plan.h"
namespace glint::machine {
// Ends the process without any clean-up (no exit handlers, no flushing, no stop report).
void EndProcessIfPlanned(std::optional<std::uint32_t> exit_code);
}  // namespace glint::machine
#endif
