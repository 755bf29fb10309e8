// Storage of decoded complex values. Every RCObj comes from here: blocks of up to 256 bytes are
// carved from 32 KB slabs and recycled through per-size free lists, larger ones come from the
// global operator new. A decode makes one object per record and keeps them all until the end,
// so recycling the blocks of one decode for the next avoids both the general allocator's
// per-block bookkeeping and the cost of handing pages back and faulting them in again.
//
// Slabs are kept for the life of the process: the memory held is the peak of the values alive
// at any one time, never more. The free lists are shared by all threads (each guarded by its own
// lock, taken for a few instructions).
#pragma once

#include <cstddef>

namespace NativeAmf {

// A block of at least `size` bytes, aligned as operator new aligns; null when memory is short.
void* allocateBlock(size_t size) noexcept;
// Returns a block of allocateBlock. Null is ignored.
void freeBlock(void* block) noexcept;

// Figures for tests and the benchmark.
struct BlockStats {
  size_t slabBytes;   // held in slabs, free or in use
  size_t blocksUsed;  // pooled blocks currently handed out
};
BlockStats blockStats() noexcept;

}  // namespace NativeAmf
