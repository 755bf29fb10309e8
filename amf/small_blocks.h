// Storage of decoded values: every RCObj and every AmfValue comes from here. Each block carries a
// small header that tells a block of this storage from anything else, so that a value freed twice
// or a foreign pointer stops the process at once instead of corrupting the heap.
//
// Blocks come from the global allocator and go back to it. Each thread keeps at most 64 free
// blocks of each size up to 256 bytes for its next allocations (a few hundred kilobytes at most):
// a decode that knows its whole stream frees each record as soon as its value is freed, and the
// next record takes the same blocks again. Everything else is given back at once, so a decode that
// lets go of its values leaves almost nothing behind.
#pragma once

#include <cstddef>

namespace NativeAmf {

// A block of at least `size` bytes, aligned as operator new aligns; null when memory is short.
void* allocateBlock(size_t size) noexcept;
// Returns a block of allocateBlock. Null is ignored.
void freeBlock(void* block) noexcept;

// Gives the calling thread's cached free blocks back to the allocator.
void trimBlockCache() noexcept;

// Bytes held in slabs for the life of the process. Always 0: there are none (kept for callers of
// the earlier interface).
size_t slabBytes() noexcept;

}  // namespace NativeAmf
