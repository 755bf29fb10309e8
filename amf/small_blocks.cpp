#include "amf/small_blocks.h"

#include <cstdint>
#include <mutex>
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

size_t BlockBytes(uint32_t sizeClass) {
  return sizeof(Header) + kGranule * (sizeClass + 1);
}

// A free block keeps its header (marked free) and, after it, the link to the next free block.
char*& NextFree(char* raw) {
  return *reinterpret_cast<char**>(raw + sizeof(Header));
}

// Shared by all threads, under the mutex: the slabs (never given back, so every block stays
// reachable) and the free blocks of threads that have ended.
struct Shared {
  std::mutex mutex;
  void* slabs = nullptr;  // linked through their first word
  size_t slabBytes = 0;
  char* free[kClasses] = {};
};

Shared& TheShared() {
  static Shared* shared = new Shared();  // never destroyed: threads may free blocks at exit
  return *shared;
}

// Each thread's own lists: taking and returning a block costs no synchronisation. A block freed
// by another thread than the one that took it simply joins the freeing thread's list.
struct Local {
  char* free[kClasses];
  char* carve[kClasses];  // the rest of the thread's newest slab of the class
  char* carveEnd[kClasses];
  bool flushRegistered;
};
thread_local Local t_local{};  // trivial: no guard on the fast path

// Hands a finished thread's blocks to the shared lists.
struct Flusher {
  ~Flusher() {
    Shared& shared = TheShared();
    std::lock_guard<std::mutex> lock(shared.mutex);
    for (uint32_t c = 0; c < kClasses; ++c) {
      size_t bytes = BlockBytes(c);
      while (t_local.carve[c] != nullptr &&
             static_cast<size_t>(t_local.carveEnd[c] - t_local.carve[c]) >= bytes) {
        char* raw = t_local.carve[c];
        t_local.carve[c] += bytes;
        reinterpret_cast<Header*>(raw)->check = 0;
        NextFree(raw) = t_local.free[c];
        t_local.free[c] = raw;
      }
      t_local.carve[c] = t_local.carveEnd[c] = nullptr;
      while (char* raw = t_local.free[c]) {
        t_local.free[c] = NextFree(raw);
        NextFree(raw) = shared.free[c];
        shared.free[c] = raw;
      }
    }
  }
  void touch() {}
};
thread_local Flusher t_flusher;

// The thread's lists of the class are empty: refills them from the shared lists or a new slab.
// False when memory is short.
bool Refill(uint32_t c) {
  if (!t_local.flushRegistered) {
    t_flusher.touch();  // constructs it, so that its destructor runs when the thread ends
    t_local.flushRegistered = true;
  }
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.free[c] != nullptr) {
    t_local.free[c] = shared.free[c];
    shared.free[c] = nullptr;
    return true;
  }
  auto* slab = static_cast<char*>(::operator new(kSlabBytes, std::nothrow));
  if (slab == nullptr) {
    return false;
  }
  // The first granule links the slabs; the rest is carved.
  *reinterpret_cast<void**>(slab) = shared.slabs;
  shared.slabs = slab;
  shared.slabBytes += kSlabBytes;
  t_local.carve[c] = slab + kGranule;
  t_local.carveEnd[c] = slab + kSlabBytes;
  return true;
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
  uint32_t c = size == 0 ? 0 : static_cast<uint32_t>((size - 1) / kGranule);
  size_t bytes = BlockBytes(c);
  Local& local = t_local;
  char* raw = local.free[c];
  if (raw == nullptr) {
    if (static_cast<size_t>(local.carveEnd[c] - local.carve[c]) < bytes) {
      if (!Refill(c)) {
        return nullptr;
      }
    }
    raw = local.free[c];
  }
  if (raw != nullptr) {
    local.free[c] = NextFree(raw);
  } else {
    raw = local.carve[c];
    local.carve[c] += bytes;
  }
  *reinterpret_cast<Header*>(raw) = Header{c, kCheck};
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
  Local& local = t_local;
  NextFree(raw) = local.free[header.sizeClass];
  local.free[header.sizeClass] = raw;
}

size_t slabBytes() noexcept {
  Shared& shared = TheShared();
  std::lock_guard<std::mutex> lock(shared.mutex);
  return shared.slabBytes;
}

}  // namespace NativeAmf
