// Test instruments over the global allocator of the test program: the largest single allocation
// and the peak of live heap bytes while a probe is armed, and a failure injected at the n-th
// allocation of the calling thread.
#pragma once

#include <cstddef>

namespace amf_test {

class AllocationProbe {
 public:
  AllocationProbe();
  ~AllocationProbe();
  size_t largest() const;
  // Highest live heap bytes (the allocator's usable sizes) since the probe was made, above the
  // level when it was made.
  size_t peakBytes() const;
};

// Fails the n-th allocation made on this thread from now on (n counts from 1), once; the
// allocation returns null (nothrow forms) or throws std::bad_alloc.
class AllocationFailure {
 public:
  explicit AllocationFailure(size_t n);
  ~AllocationFailure();
  // Allocations counted so far, and whether the failure happened.
  size_t counted() const;
  bool fired() const;

  // Allocations made while a Pause lives are neither counted nor failed.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    bool wasActive_;
  };
};

}  // namespace amf_test
