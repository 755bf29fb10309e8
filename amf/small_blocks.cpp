#include "amf/small_blocks.h"

#include <cstdint>
#include <new>

// Under AddressSanitizer every block goes straight back to the allocator, so that the sanitizer
// sees each use after free.
#if defined(__SANITIZE_ADDRESS__)
#define AMF_NO_BLOCK_CACHE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AMF_NO_BLOCK_CACHE 1
#endif
#endif
// The mingw-w64 runtime frees a thread's thread_local storage before it runs that thread's
// thread_local destructors, so a per-thread cache could not hand its blocks back at thread exit
// without writing to freed memory (which damages the heap of the whole process). There, too,
// every block goes straight back to the allocator.
#if defined(__MINGW32__)
#define AMF_NO_BLOCK_CACHE 1
#endif

namespace NativeAmf {

namespace {

// In front of every block; 16 bytes keep the block aligned as operator new would.
struct alignas(16) Header {
  uint32_t check;
  uint32_t sizeClass;  // kUncached for a block that is never cached
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t kCheck = 0x52434f42u;  // tells a damaged, foreign or freed header
constexpr size_t kGranule = 16;
constexpr size_t kLargestCached = 256;
constexpr uint32_t kClasses = kLargestCached / kGranule;
constexpr uint32_t kUncached = 0xFFFFFFFFu;

size_t BlockBytes(uint32_t sizeClass) {
  return sizeof(Header) + kGranule * (sizeClass + 1);
}

#ifndef AMF_NO_BLOCK_CACHE
// Free blocks a thread keeps per size class for its next allocations: enough for the values of
// one record and the record itself, a few hundred kilobytes at most over all classes.
constexpr uint32_t kCacheDepth = 64;

struct Cache {
  char* head[kClasses] = {};
  uint32_t count[kClasses] = {};
  ~Cache() { trim(); }
  void trim() {
    for (uint32_t c = 0; c < kClasses; ++c) {
      while (char* raw = head[c]) {
        head[c] = *reinterpret_cast<char**>(raw + sizeof(Header));
        ::operator delete(raw);
      }
      count[c] = 0;
    }
  }
};
thread_local Cache t_cache;
#endif

}  // namespace

void* allocateBlock(size_t size) noexcept {
  uint32_t sizeClass = kUncached;
  size_t bytes = sizeof(Header) + size;
  if (size <= kLargestCached) {
    sizeClass = size == 0 ? 0 : static_cast<uint32_t>((size - 1) / kGranule);
    bytes = BlockBytes(sizeClass);
#ifndef AMF_NO_BLOCK_CACHE
    Cache& cache = t_cache;
    if (char* raw = cache.head[sizeClass]) {
      cache.head[sizeClass] = *reinterpret_cast<char**>(raw + sizeof(Header));
      --cache.count[sizeClass];
      *reinterpret_cast<Header*>(raw) = Header{kCheck, sizeClass};
      return raw + sizeof(Header);
    }
#endif
  }
  auto* raw = static_cast<char*>(::operator new(bytes, std::nothrow));
  if (raw == nullptr) {
    return nullptr;
  }
  *reinterpret_cast<Header*>(raw) = Header{kCheck, sizeClass};
  return raw + sizeof(Header);
}

void freeBlock(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  char* raw = static_cast<char*>(block) - sizeof(Header);
  auto* header = reinterpret_cast<Header*>(raw);
  if (header->check != kCheck ||
      (header->sizeClass != kUncached && header->sizeClass >= kClasses)) {
    __builtin_trap();  // not a block of allocateBlock, or freed twice
  }
  header->check = 0;
#ifndef AMF_NO_BLOCK_CACHE
  uint32_t sizeClass = header->sizeClass;
  if (sizeClass != kUncached) {
    Cache& cache = t_cache;
    if (cache.count[sizeClass] < kCacheDepth) {
      *reinterpret_cast<char**>(raw + sizeof(Header)) = cache.head[sizeClass];
      cache.head[sizeClass] = raw;
      ++cache.count[sizeClass];
      return;
    }
  }
#endif
  ::operator delete(raw);
}

void trimBlockCache() noexcept {
#ifndef AMF_NO_BLOCK_CACHE
  t_cache.trim();
#endif
}

size_t slabBytes() noexcept {
  return 0;
}

}  // namespace NativeAmf
