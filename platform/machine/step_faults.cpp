/*
 * Ends the process without atexit handlers if given a code; 0x105 exits as 5.
 */
#include "platform/step_faults.h"

#include <cstdlib>

namespace glint::machine {

void EndProcessIfPlanned(std::optional<std::uint32_t> exit_code) {
  if (exit_code)
    std::_Exit(static_cast<int>(*exit_code & 0xFF));
}

}  // namespace glint::machine
