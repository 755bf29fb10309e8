// Storage of decoded values. Every RCObj and every AmfValue comes from here: blocks of up to 256
// bytes are carved from 32 KB slabs and recycled through per-size free lists, larger ones come from
// the global operator new. A decode makes one object per record and keeps them all until the end,
// so recycling the blocks of one decode for the next avoids both the general allocator's
// per-block bookkeeping and the cost of handing pages back and faulting them in again.
//
// Slabs are kept for the life of the process. Each thread takes and returns blocks through lists
// of its own, without synchronisation, and turns to the shared slabs only when its lists are
// empty; a thread that ends hands its free blocks to the others. With one decoding thread the
// memory held is the peak of the values alive at any one time.
#pragma once

#include <cstddef>

namespace NativeAmf {

// A block of at least `size` bytes, aligned as operator new aligns; null when memory is short.
void* allocateBlock(size_t size) noexcept;
// Returns a block of allocateBlock. Null is ignored.
void freeBlock(void* block) noexcept;

// Bytes held in slabs, free or in use: the most the pooled blocks have ever needed at once.
size_t slabBytes() noexcept;

}  // namespace NativeAmf
