// Storage of decoded values: every RCObj and every AmfValue comes from here. Each block carries a
// small header that tells a block of this storage from anything else, so that a value freed twice
// or a foreign pointer stops the process at once instead of corrupting the heap.
//
// Blocks come straight from the global allocator and go straight back to it: a decode that lets
// go of its values gives their memory back, and nothing is held for the life of the process.
// (A decode that knows its whole stream frees most objects as soon as their value is freed, so
// the allocator recycles the same few blocks throughout.)
#pragma once

#include <cstddef>

namespace NativeAmf {

// A block of at least `size` bytes, aligned as operator new aligns; null when memory is short.
void* allocateBlock(size_t size) noexcept;
// Returns a block of allocateBlock. Null is ignored.
void freeBlock(void* block) noexcept;

// Bytes the storage holds beyond the blocks in use. Always 0: nothing is pooled.
size_t slabBytes() noexcept;

}  // namespace NativeAmf
