// A decode that knows its whole stream (DataInputBuffer::endOfInput) decodes exactly what any
// other decode does, value for value and error for error, while its lookup lets go of every object
// that nothing refers back to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"
#include "tools/amfdump/amf_json.h"

namespace {

using namespace NativeAmf;
using amf_test::Bytes;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::LifetimeTracker;

struct Outcome {
  std::vector<std::string> values;
  AmfReadError error = AmfReadError::None;
  int pending = -1;

  bool operator==(const Outcome& other) const {
    return values == other.values && error == other.error && pending == other.pending;
  }
};

Outcome Decode(const Bytes& bytes, bool wholeStreamKnown) {
  Outcome outcome;
  Decoder decoder(bytes);
  if (wholeStreamKnown) {
    decoder.input().endOfInput();
  }
  while (decoder.input().available() > 0) {
    bool ok;
    AmfValue* value = decoder.read(&ok);
    if (ok) {
      outcome.values.push_back(AmfDump::RenderValue(*value));
    }
    freeValue(value);
    if (!ok) {
      break;
    }
  }
  outcome.error = decoder.error();
  outcome.pending = decoder.input().hasPendingMarker() ? decoder.input().pendingMarker() : -1;
  return outcome;
}

// Streams where the look-ahead must agree with the readers on every index, including those where
// it has to give up (a marker the format does not have inside a value, a name whose first byte is
// NUL) and those where the decode stops early.
const char* const kStreams[] = {
    amf_test::kRichStream,
    // Objects referred to from later values, inside arrays, dictionaries and object vectors.
    "0a 0b 01 03 'n' 04 01 01 09 05 01 0a 00 0a 00 11 03 00 0a 00 09 02 10 03 00 01 0a 00 "
    "0a 00 09 02 11 04 0a 01 03 'm' 0a 00 01",
    // A class referred to by index, dates and byte arrays referred back to.
    "0a 23 01 03 'k' 03 'v' 08 01 00 00 00 00 00 00 00 00 0c 03 07 0a 01 08 02 0c 04 08 02",
    // An unsupported marker inside an array, then a reference to an earlier object.
    "0a 0b 01 01 09 05 01 04 01 12 0a 00",
    // A dynamic member name whose first byte is NUL ends the members for the reader.
    "0a 0b 01 03 00 04 01 0a 00",
    "0a 0b 01 01 0a 00 0a 0b 01 01 0a 02 0a 04",
};

TEST(WholeStreamKnown, DecodesWhatEveryOtherDecodeDoesForEveryPrefix) {
  for (const char* stream : kStreams) {
    Bytes full = Hex(stream);
    for (size_t length = 0; length <= full.size(); ++length) {
      Bytes prefix(full.begin(), full.begin() + static_cast<long>(length));
      Outcome plain = Decode(prefix, false);
      Outcome known = Decode(prefix, true);
      EXPECT_TRUE(plain == known) << stream << " cut at " << length;
    }
  }
}

TEST(WholeStreamKnown, ObjectsNothingRefersBackToGoWithTheirValue) {
  // A first record that later values refer back to, then many records that nothing refers to,
  // then a reference to the first.
  Bytes bytes = Hex("0a 23 01 03 'k' 03 'v' 06 03 'a' 04 01");
  for (int i = 0; i < 5000; ++i) {
    bytes.insert(bytes.end(), {0x0a, 0x01, 0x06, 0x04, 0x04, 0x02});
  }
  bytes.insert(bytes.end(), {0x0a, 0x00});
  for (bool wholeStreamKnown : {false, true}) {
    LifetimeTracker tracker;
    {
      Decoder decoder(bytes);
      if (wholeStreamKnown) {
        decoder.input().endOfInput();
      }
      size_t mostAlive = 0;
      AmfValue* last = nullptr;
      while (decoder.input().available() > 0) {
        bool ok;
        AmfValue* value = decoder.read(&ok);
        ASSERT_TRUE(ok);
        mostAlive = std::max(mostAlive, tracker.alive());
        freeValue(last);
        last = value;
      }
      // The last value is the first record again.
      auto* first = dynamic_cast<GenericObject*>(valueObject(last));
      ASSERT_NE(first, nullptr);
      EXPECT_EQ(first->sealedValue(1)->integer, 1);
      freeValue(last);
      if (wholeStreamKnown) {
        EXPECT_LE(mostAlive, 3u);  // the first record, the value before, the value just read
        EXPECT_EQ(decoder.lookup().objectCount(), 1u);
      } else {
        EXPECT_EQ(mostAlive, 5001u);
      }
    }
    EXPECT_EQ(tracker.alive(), 0u);
    EXPECT_EQ(tracker.faults(), 0u);
  }
}

TEST(WholeStreamKnown, TakesNoMoreBytes) {
  ReferenceLookup lookup;
  NativeAmfContext context(nullptr, &lookup, nullptr, nullptr);
  DataInputBuffer input(&context, 8);
  EXPECT_EQ(input.write("\x04\x01", 2), 2u);
  input.endOfInput();
  EXPECT_EQ(input.write("\x04\x02", 2), 0u);
  EXPECT_EQ(input.available(), 2u);
}

}  // namespace
