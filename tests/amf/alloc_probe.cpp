/*
 * Replaces global operator new and delete for the test program, so that both instruments see its
 * heap traffic. The replaced forms all end in Allocate or Free, which keep a running total of live
 * bytes. An armed probe also records the largest request and the peak across all threads, while
 * failure injection keeps its state per thread, so other threads neither advance its count nor get
 * its failure.
 */
#include "tests/amf/alloc_probe.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

#ifdef _WIN32
// The Windows C runtime's name for the usable size of a block.
size_t malloc_usable_size(void* p) {
  return _msize(p);
}
#endif

std::atomic<bool> g_armed{false};
std::atomic<size_t> g_largest{0};
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_base{0};
std::atomic<int64_t> g_peak{0};

thread_local bool t_failing = false;
thread_local size_t t_failAt = 0;
thread_local size_t t_counted = 0;
thread_local bool t_fired = false;

// A failed exchange reloads old, so the loop ends once seen is stored or another thread has stored
// something at least as large.
void Raise(std::atomic<size_t>& value, size_t seen) {
  size_t old = value.load(std::memory_order_relaxed);
  while (seen > old && !value.compare_exchange_weak(old, seen)) {
  }
}

__attribute__((noinline)) void* Allocate(size_t size) {
  // Equality makes the failure happen once: with n = 3, calls one and two succeed, the third
  // returns null and the fourth succeeds again.
  if (t_failing && ++t_counted == t_failAt) {
    t_fired = true;
    return nullptr;
  }
  // malloc(0) may return null, which operator new would report as out of memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) {
    return nullptr;
  }
  // Counted even with no probe armed, because blocks made earlier may be freed while one is.
  int64_t live = g_live += static_cast<int64_t>(malloc_usable_size(p));
  if (g_armed.load(std::memory_order_relaxed)) {
    Raise(g_largest, size);
    int64_t peak = g_peak.load(std::memory_order_relaxed);
    while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

// Out of line, as Allocate: GCC would otherwise take free() for a mismatched deallocation.
__attribute__((noinline)) void Free(void* p) {
  if (p != nullptr) {
    g_live -= static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
  }
}

}  // namespace

void* operator new(size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new[](size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) {
    throw std::bad_alloc();
  }
  return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  Free(p);
}
void operator delete[](void* p) noexcept {
  Free(p);
}
void operator delete(void* p, size_t) noexcept {
  Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Free(p);
}

namespace amf_test {

AllocationProbe::AllocationProbe() {
  g_largest = 0;
  // With 1000 bytes live here and a later peak of 1500, peakBytes() gives 500. The state is
  // global, so only one probe can be in use at a time.
  g_base = g_live.load();
  g_peak = g_base.load();
  g_armed = true;
}

AllocationProbe::~AllocationProbe() {
  g_armed = false;
}

size_t AllocationProbe::largest() const {
  return g_largest.load();
}

size_t AllocationProbe::peakBytes() const {
  int64_t peak = g_peak.load() - g_base.load();
  return peak > 0 ? static_cast<size_t>(peak) : 0;
}

AllocationFailure::AllocationFailure(size_t n) {
  t_failAt = n;
  t_counted = 0;
  t_fired = false;
  t_failing = true;
}

AllocationFailure::~AllocationFailure() {
  t_failing = false;
}

size_t AllocationFailure::counted() const {
  return t_counted;
}

bool AllocationFailure::fired() const {
  return t_fired;
}

// Keeping the old flag lets pauses nest: an inner one ending leaves injection off until the outer
// one ends.
AllocationFailure::Pause::Pause() : wasActive_(t_failing) {
  t_failing = false;
}

AllocationFailure::Pause::~Pause() {
  t_failing = wasActive_;
}

}  // namespace amf_test
