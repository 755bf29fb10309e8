// The small-block storage that decoded values live in: sizes, alignment, reuse of freed blocks,
// blocks freed by another thread than the one that took them, threads that end while holding
// freed blocks, and values of a compact object.
#include "amf/small_blocks.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;

TEST(SmallBlocks, EverySizeIsAlignedAndWritable) {
  std::vector<void*> blocks;
  for (size_t size = 0; size <= 600; size += 7) {
    void* block = allocateBlock(size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u) << size;
    std::memset(block, 0xAB, size);
    blocks.push_back(block);
  }
  // No two live blocks overlap.
  std::set<void*> distinct(blocks.begin(), blocks.end());
  EXPECT_EQ(distinct.size(), blocks.size());
  for (void* block : blocks) {
    freeBlock(block);
  }
  freeBlock(nullptr);
}

TEST(SmallBlocks, FreedBlocksAreReusedBeforeTheSlabsGrow) {
  std::vector<void*> blocks;
  for (int i = 0; i < 5000; ++i) {
    blocks.push_back(allocateBlock(120));
  }
  size_t held = slabBytes();
  for (void* block : blocks) {
    freeBlock(block);
  }
  for (void*& block : blocks) {
    block = allocateBlock(120);
    ASSERT_NE(block, nullptr);
  }
  EXPECT_EQ(slabBytes(), held);
  for (void* block : blocks) {
    freeBlock(block);
  }
}

TEST(SmallBlocks, BlocksMayBeFreedByAnotherThread) {
  std::vector<void*> blocks;
  for (int i = 0; i < 1000; ++i) {
    blocks.push_back(allocateBlock(static_cast<size_t>(16 + i % 200)));
  }
  std::thread other([&blocks] {
    for (void* block : blocks) {
      freeBlock(block);
    }
    // And the other way: blocks taken here, freed by the first thread after this one ended.
    for (void*& block : blocks) {
      block = allocateBlock(48);
    }
  });
  other.join();
  for (void* block : blocks) {
    ASSERT_NE(block, nullptr);
    freeBlock(block);
  }
}

// Threads that kept freed blocks for reuse end one after another: what a thread held is handed
// back when it ends without damaging the process's heap, which later allocations would trip over.
TEST(SmallBlocks, ThreadsThatHeldFreedBlocksEndCleanly) {
  for (int round = 0; round < 64; ++round) {
    std::thread worker([] {
      amf_test::Decoder decoder(amf_test::Hex("0a 23 01 07 'key' 0b 'value' 06 03 'a' 04 05"));
      freeValue(decoder.read());
      decoder.finish();
      std::vector<void*> blocks;
      for (int i = 0; i < 2000; ++i) {
        blocks.push_back(allocateBlock(static_cast<size_t>(i % 257)));
      }
      for (void* block : blocks) {
        freeBlock(block);
      }
    });
    worker.join();
    std::vector<void*> blocks;
    for (int i = 0; i < 500; ++i) {
      void* block = allocateBlock(static_cast<size_t>(i % 300));
      ASSERT_NE(block, nullptr);
      std::memset(block, 0x5A, static_cast<size_t>(i % 300));
      blocks.push_back(block);
    }
    for (void* block : blocks) {
      freeBlock(block);
    }
  }
}

TEST(SmallBlocks, DecodedValuesAndObjectsComeAndGo) {
  amf_test::LifetimeTracker tracker;
  for (int round = 0; round < 3; ++round) {
    // Two records of one sealed class (key, value), the second with referenced traits and a
    // string reference (index 2: the empty class name is not entered).
    amf_test::Decoder decoder(
        amf_test::Hex("0a 23 01 07 'key' 0b 'value' 06 03 'a' 04 05   0a 01 06 04 06 07 'xyz'"));
    AmfValue* first = decoder.read();
    AmfValue* second = decoder.read();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto* a = static_cast<GenericObject*>(first->object);
    auto* b = static_cast<GenericObject*>(second->object);
    EXPECT_EQ(a->sealedMember("value")->integer, 5);
    EXPECT_STREQ(b->sealedMember("key")->string, "a");
    EXPECT_STREQ(b->sealedValue(1)->string, "xyz");
    freeValue(first);
    freeValue(second);
    decoder.finish();
  }
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

}  // namespace
