// Starting the real servers and players that benchmarks run beside the programs they measure.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace glint::testing {

// Starts `args` (the program found on PATH when it has no folder) with its standard output
// discarded, this process's environment plus `extra_environment` ("NAME=value"), and, with
// `new_group`, in a process group of its own so that it can be ended with whatever it starts.
// -1 when it could not be started.
pid_t SpawnQuietly(const std::vector<std::string>& args,
                   bool new_group,
                   const std::vector<std::string>& extra_environment = {});

}  // namespace glint::testing
