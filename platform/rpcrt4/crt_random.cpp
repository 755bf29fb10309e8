/*
 * Fills the caller's value from getrandom once the fault plan has been asked, and sets it to 0
 * when either of the two fails.
 */
#include "platform/rpcrt4/crt_random.h"

#include <sys/random.h>

#include <cerrno>
#include <string_view>

#include "platform/machine/fault_plan.h"

errno_t rand_s(unsigned int* value) {
  if (value == nullptr)
    return EINVAL;
  if (auto error = glint::machine::CheckFault("rand_s", std::string_view())) {
    *value = 0;
    return static_cast<errno_t>(*error);
  }
  if (getrandom(value, sizeof(*value), 0) != static_cast<ssize_t>(sizeof(*value))) {
    *value = 0;
    return EINVAL;
  }
  return 0;
}
