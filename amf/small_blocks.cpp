#include "amf/small_blocks.h"

#include <cstdint>
#include <new>

namespace NativeAmf {

namespace {

// In front of every block; 16 bytes keep the block aligned as operator new would.
struct alignas(16) Header {
  uint32_t check;
  uint32_t unused;
};
static_assert(sizeof(Header) == 16);

constexpr uint32_t kCheck = 0x52434f42u;  // tells a damaged, foreign or freed header

}  // namespace

void* allocateBlock(size_t size) noexcept {
  auto* raw = static_cast<char*>(::operator new(sizeof(Header) + size, std::nothrow));
  if (raw == nullptr) {
    return nullptr;
  }
  *reinterpret_cast<Header*>(raw) = Header{kCheck, 0};
  return raw + sizeof(Header);
}

void freeBlock(void* block) noexcept {
  if (block == nullptr) {
    return;
  }
  char* raw = static_cast<char*>(block) - sizeof(Header);
  auto* header = reinterpret_cast<Header*>(raw);
  if (header->check != kCheck) {
    __builtin_trap();  // not a block of allocateBlock, or freed twice
  }
  header->check = 0;
  ::operator delete(raw);
}

size_t slabBytes() noexcept {
  return 0;
}

}  // namespace NativeAmf
