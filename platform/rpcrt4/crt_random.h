// The C runtime's rand_s: a 32-bit value from the system's cryptographically secure source (the
// one UuidCreate draws from). Returns 0, or an errno value (EINVAL 22) when no value could be
// obtained; the fault plan can fail it under the name "rand_s".
#pragma once

using errno_t = int;

errno_t rand_s(unsigned int* value);
