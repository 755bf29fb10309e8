// Records the largest single allocation made through operator new while armed, so that tests
// can show an announced count did not turn into an allocation.
#pragma once

#include <cstddef>

namespace amf_test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  size_t largest() const;
};

}  // namespace amf_test
