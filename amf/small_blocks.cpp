#include "amf/small_blocks.h"

#include <atomic>
#include <cstdint>
#include <new>

// Under AddressSanitizer every block is a separate allocation, so that the sanitizer sees each
// use after free and LeakSanitizer each object that is never released.
#if defined(__SANITIZE_ADDRESS__)
#define AMF_SEPARATE_BLOCKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define AMF_SEPARATE_BLOCKS 1
#endif
#endif

namespace NativeAmf {

namespace {

// In front of every block: its size class (kLarge for a block of the global operator new).
// 16 bytes keep the block aligned as operator new would.
struct alignas(16) Header {
  uint32_t sizeClass;
  uint32_t check;
};
static_assert(sizeof(Header) == 16);

constexpr size_t kGranule = 16;
constexpr size_t kLargestPooled = 256;
constexpr uint32_t kClasses = kLargestPooled / kGranule;
constexpr uint32_t kLarge = 0xFFFFFFFFu;
constexpr uint32_t kCheck = 0x52434f42u;  // tells a damaged or foreign header
// Below the size a single allocation may reach without the input paying for it.
constexpr size_t kSlabBytes = 32 * 1024;

// A free block keeps its header (marked free) and, after it, the link to the next free block.
struct FreeBlock {
  char* next;
};

struct SizeClass {
  std::atomic_flag lock = ATOMIC_FLAG_INIT;
  char* free = nullptr;   // blocks ready for reuse (their headers)
  char* carve = nullptr;  // the rest of the newest slab, not yet handed out
  char* carveEnd = nullptr;
  void* slabs = nullptr;  // every slab of the class, linked through its first word
  size_t slabBytes = 0;
  size_t used = 0;
};

SizeClass g_classes[kClasses];

class Guard {
 public:
  explicit Guard(std::atomic_flag& flag) : flag_(flag) {
    while (flag_.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Guard() { flag_.clear(std::memory_order_release); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::atomic_flag& flag_;
};

// With the class locked: a block of `bytes` (header included), or null.
char* TakeBlock(SizeClass& sizeClass, size_t bytes) noexcept {
  if (char* raw = sizeClass.free) {
    sizeClass.free = reinterpret_cast<FreeBlock*>(raw + sizeof(Header))->next;
    return raw;
  }
  if (static_cast<size_t>(sizeClass.carveEnd - sizeClass.carve) < bytes) {
    auto* slab = static_cast<char*>(::operator new(kSlabBytes, std::nothrow));
    if (slab == nullptr) {
      return nullptr;
    }
    // The first granule links the slabs; the rest is carved.
    *reinterpret_cast<void**>(slab) = sizeClass.slabs;
    sizeClass.slabs = slab;
    sizeClass.slabBytes += kSlabBytes;
    sizeClass.carve = slab + kGranule;
    sizeClass.carveEnd = slab + kSlabBytes;
  }
  char* block = sizeClass.carve;
  sizeClass.carve += bytes;
  return block;
}

}  // namespace

void* allocateBlock(size_t size) noexcept {
#ifdef AMF_SEPARATE_BLOCKS
  constexpr bool kSeparate = true;
#else
  constexpr bool kSeparate = false;
#endif
  if (kSeparate || size > kLargestPooled) {
    auto* raw = static_cast<char*>(::operator new(sizeof(Header) + size, std::nothrow));
    if (raw == nullptr) {
      return nullptr;
    }
    *reinterpret_cast<Header*>(raw) = Header{kLarge, kCheck};
    return raw + sizeof(Header);
  }
  uint32_t index = size == 0 ? 0 : static_cast<uint32_t>((size - 1) / kGranule);
  size_t bytes = sizeof(Header) + kGranule * (index + 1);
  SizeClass& sizeClass = g_classes[index];
  char* raw;
  {
    Guard guard(sizeClass.lock);
    raw = TakeBlock(sizeClass, bytes);
    if (raw == nullptr) {
      return nullptr;
    }
    ++sizeClass.used;
  }
  *reinterpret_cast<Header*>(raw) = Header{index, kCheck};
  return raw + sizeof(Header);
}

void freeBlock(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  char* raw = static_cast<char*>(block) - sizeof(Header);
  Header header = *reinterpret_cast<Header*>(raw);
  if (header.check != kCheck || (header.sizeClass != kLarge && header.sizeClass >= kClasses)) {
    __builtin_trap();  // not a block of allocateBlock, or freed twice
  }
  if (header.sizeClass == kLarge) {
    ::operator delete(raw);
    return;
  }
  reinterpret_cast<Header*>(raw)->check = 0;
  SizeClass& sizeClass = g_classes[header.sizeClass];
  Guard guard(sizeClass.lock);
  reinterpret_cast<FreeBlock*>(block)->next = sizeClass.free;
  sizeClass.free = raw;
  --sizeClass.used;
}

BlockStats blockStats() noexcept {
  BlockStats stats{0, 0};
  for (SizeClass& sizeClass : g_classes) {
    Guard guard(sizeClass.lock);
    stats.slabBytes += sizeClass.slabBytes;
    stats.blocksUsed += sizeClass.used;
  }
  return stats;
}

}  // namespace NativeAmf
