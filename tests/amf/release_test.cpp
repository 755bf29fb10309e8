// Releasing never recurses: chains of a million values, each holding the one before, through
// objects alone and through arrays and dictionaries too, are decoded and freed on a thread with
// the 1 MiB stack of a service thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Bytes;
using amf_test::Decoder;

constexpr size_t kServiceStack = 1 << 20;
constexpr uint32_t kChainLength = 1000000;

void* RunBody(void* body) {
  (*static_cast<std::function<void()>*>(body))();
  return nullptr;
}

// Runs `body` on a thread of its own with a stack of `bytes`, and waits for it.
void OnThreadWithStack(size_t bytes, std::function<void()> body) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, bytes), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, &attributes, RunBody, &body), 0);
  pthread_attr_destroy(&attributes);
  ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

void U29(Bytes& out, uint32_t v) {
  if (v >= 0x200000) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 22)));
    out.push_back(static_cast<uint8_t>(0x80 | ((v >> 15) & 0x7f)));
    out.push_back(static_cast<uint8_t>(0x80 | ((v >> 8) & 0x7f)));
    out.push_back(static_cast<uint8_t>(v & 0xff));
    return;
  }
  if (v >= 0x4000) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 14)));
  }
  if (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | ((v >> 7) & 0x7f)));
  }
  out.push_back(static_cast<uint8_t>(v & 0x7f));
}

// Top-level value i holds value i - 1. Value 0 is an object of the sealed class {a} with a null
// member; every later one refers back to its predecessor, through an object of that class, or
// (where `containerEvery` says so) through an array or a dictionary holding it.
Bytes Chain(uint32_t length, uint32_t containerEvery) {
  Bytes bytes = amf_test::Hex("0a 13 01 03 'a' 01");
  bytes.reserve(size_t{length} * 7);
  uint8_t previous = kMarkerObject;
  for (uint32_t i = 1; i < length; ++i) {
    uint8_t kind = kMarkerObject;
    if (containerEvery != 0 && i % containerEvery == 0) {
      kind = (i / containerEvery) % 2 == 0 ? kMarkerArray : kMarkerDictionary;
    }
    if (kind == kMarkerObject) {
      bytes.insert(bytes.end(), {0x0a, 0x01});  // the class by reference, then member a
    } else if (kind == kMarkerArray) {
      bytes.insert(bytes.end(), {0x09, 0x03, 0x01});  // one dense element, no keys
    } else {
      bytes.insert(bytes.end(), {0x11, 0x03, 0x00, 0x04, 0x01});  // one entry, key 1
    }
    bytes.push_back(previous);
    U29(bytes, 2 * (i - 1));
    previous = kind;
  }
  return bytes;
}

class CountingObserver : public RCObjObserver {
 public:
  CountingObserver() { RCObj::setObserver(this); }
  ~CountingObserver() override { RCObj::setObserver(nullptr); }
  void created(RCObj*) override { ++alive; }
  void destroyed(RCObj*) override { --alive; }
  long alive = 0;
};

struct ChainCase {
  const char* name;
  uint32_t containerEvery;
  bool wholeStreamKnown;
};

class LongChains : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LongChains, DecodeAndFreeOnAServiceThreadStack) {
  const ChainCase& c = GetParam();
  Bytes bytes = Chain(kChainLength, c.containerEvery);
  CountingObserver observer;
  size_t decoded = 0;
  AmfReadError error = AmfReadError::BadData;
  OnThreadWithStack(kServiceStack, [&] {
    Decoder decoder(bytes);
    if (c.wholeStreamKnown) {
      decoder.input().endOfInput();
    }
    // The last value is kept to the end: freeing it after the lookup is gone starts the
    // cascade from outside the lookup too.
    AmfValue* last = nullptr;
    while (decoder.input().available() > 0) {
      bool ok;
      AmfValue* value = decoder.read(&ok);
      if (!ok) {
        freeValue(value);
        break;
      }
      ++decoded;
      freeValue(last);
      last = value;
    }
    error = decoder.error();
    decoder.finish();
    freeValue(last);
  });
  EXPECT_EQ(error, AmfReadError::None);
  EXPECT_EQ(decoded, kChainLength);
  EXPECT_EQ(observer.alive, 0);
}

INSTANTIATE_TEST_SUITE_P(Table,
                         LongChains,
                         ::testing::Values(ChainCase{"Objects", 0, false},
                                           ChainCase{"ThroughArraysAndDictionaries", 32, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
