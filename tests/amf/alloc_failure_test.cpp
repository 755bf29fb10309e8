// Allocation failures at every allocation of a decode, one at a time: the reader either decodes
// exactly what it decodes with memory to spare, or stops with OutOfMemory after values that are
// all still right. A table entry that cannot be stored never shifts a later index, nothing is
// used after it was freed (the suite runs under AddressSanitizer too), and nothing leaks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amf/amf.h"
#include "amf/small_blocks.h"
#include "tests/amf/alloc_probe.h"
#include "tests/amf/amf_test_util.h"
#include "tools/amfdump/amf_json.h"

namespace {

using namespace NativeAmf;
using amf_test::AllocationFailure;
using amf_test::Bytes;
using amf_test::Hex;

class CountingObserver : public RCObjObserver {
 public:
  CountingObserver() { RCObj::setObserver(this); }
  ~CountingObserver() override { RCObj::setObserver(nullptr); }
  void created(RCObj*) override { ++alive; }
  void destroyed(RCObj*) override { --alive; }
  long alive = 0;
};

struct Outcome {
  std::vector<std::string> values;  // each value as the dump renders it
  AmfReadError error = AmfReadError::None;
  size_t allocations = 0;
  bool failureHappened = false;
};

// Decodes `bytes` as the feedback service does, failing allocation `failAt` (0: none). Setting up
// and rendering are not counted.
Outcome Decode(const Bytes& bytes, bool wholeStreamKnown, size_t failAt) {
  Outcome outcome;
  // Every run starts with no cached blocks, so that it makes the same allocations.
  trimBlockCache();
  amf_test::Decoder decoder(bytes);
  if (wholeStreamKnown) {
    decoder.input().endOfInput();
  }
  {
    AllocationFailure failure(failAt == 0 ? SIZE_MAX : failAt);
    while (decoder.input().available() > 0) {
      AmfValue* value;
      {
        AllocationFailure::Pause pause;  // the caller's own value
        value = newValue();
      }
      bool ok = readValue(decoder.input(), *value);
      if (ok) {
        AllocationFailure::Pause pause;
        outcome.values.push_back(AmfDump::RenderValue(*value));
      }
      freeValue(value);
      if (!ok) {
        break;
      }
    }
    outcome.error = decoder.error();
    decoder.finish();
    outcome.allocations = failure.counted();
    outcome.failureHappened = failure.fired();
  }
  return outcome;
}

struct StreamCase {
  const char* name;
  std::string bytes;
};

class AllocationFailures : public ::testing::TestWithParam<StreamCase> {};

TEST_P(AllocationFailures, StopWithOutOfMemoryAndNeverAWrongValue) {
  Bytes bytes = Hex(GetParam().bytes);
  for (bool wholeStreamKnown : {false, true}) {
    SCOPED_TRACE(wholeStreamKnown ? "whole stream known" : "plain");
    Outcome full = Decode(bytes, wholeStreamKnown, 0);
    ASSERT_EQ(full.error, AmfReadError::None);
    ASSERT_GT(full.allocations, 0u);
    for (size_t n = 1; n <= full.allocations; ++n) {
      CountingObserver observer;
      Outcome failed = Decode(bytes, wholeStreamKnown, n);
      ASSERT_TRUE(failed.failureHappened) << n;
      // A failure the decoder could do without changes nothing; any other stops the read.
      if (failed.error == AmfReadError::None) {
        EXPECT_EQ(failed.values, full.values) << "allocation " << n;
      } else {
        EXPECT_EQ(failed.error, AmfReadError::OutOfMemory) << "allocation " << n;
        ASSERT_LE(failed.values.size(), full.values.size()) << n;
        for (size_t i = 0; i < failed.values.size(); ++i) {
          EXPECT_EQ(failed.values[i], full.values[i]) << "allocation " << n << ", value " << i;
        }
      }
      EXPECT_EQ(observer.alive, 0) << "allocation " << n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams,
    AllocationFailures,
    ::testing::Values(
        // A class description stored before its member names are read.
        StreamCase{"ClassDescription", "0a 13 01 03 'a' 04 05 0a 01 04 06"},
        // Inline strings a, b, c, d, then references to each: no index may shift.
        StreamCase{"StringTable",
                   "06 03 'a' 06 03 'b' 06 03 'c' 06 03 'd' 06 00 06 02 06 04 06 06"},
        // Objects referred back to across values, and a class of many members.
        StreamCase{"ObjectTable",
                   "0a 0b 01 03 'n' 04 01 01 0a 0b 01 03 'n' 0a 00 01 0a 00 0a 02 "
                   "0a 82 33 01 03 'a' 03 'b' 03 'c' 03 'd' 03 'e' 03 'f' 03 'g' 03 'h' 03 'i' "
                   "03 'j' 03 'k' 03 'l' 03 'm' 03 'o' 03 'p' 03 'q' 03 'r' 03 's' 03 't' "
                   "04 01 04 02 04 03 04 04 04 05 04 06 04 07 04 08 04 09 04 0a 04 0b 04 0c "
                   "04 0d 04 0e 04 0f 04 10 04 11 04 12 04 13"},
        // An array's own tables and buffers, keys, nested arrays and an object vector.
        StreamCase{"ArrayTables",
                   "09 07 03 'k' 06 03 'v' 03 'm' 06 00 01 06 03 'w' 06 02 09 03 01 06 04 "
                   "06 00 10 05 00 03 'T' 06 04 06 02 09 00"},
        // Dictionaries growing past their first buckets.
        StreamCase{"Dictionary",
                   "11 07 00 04 01 06 03 'a' 04 02 06 03 'b' 06 00 0a 0b 01 01 11 00"},
        // Every value kind, cycles included.
        StreamCase{"Rich", amf_test::kRichStream}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
