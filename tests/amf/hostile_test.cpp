// Hostile input: nesting, announced counts, the decode budget, mistyped back-references,
// truncation at every byte and trailing bytes. Decoding arbitrary bytes gives an error code,
// never a crash, a stack overflow or an allocation the input cannot pay for.
#include <gtest/gtest.h>

#include <string>

#include "amf/amf.h"
#include "tests/amf/alloc_probe.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::AllocationProbe;
using amf_test::Bytes;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::LifetimeTracker;

Bytes NestedArrays(size_t depth) {
  Bytes bytes;
  for (size_t i = 1; i < depth; ++i) {
    bytes.insert(bytes.end(), {0x09, 0x03, 0x01});
  }
  bytes.insert(bytes.end(), {0x09, 0x01, 0x01});
  return bytes;
}

Bytes NestedObjects(size_t depth) {
  // Each object: dynamic anonymous, one member "a" holding the next; the innermost has none.
  Bytes bytes = Hex("0a 0b 01 03 'a'");
  for (size_t i = 2; i < depth; ++i) {
    bytes.insert(bytes.end(), {0x0a, 0x01, 0x00});
  }
  bytes.insert(bytes.end(), {0x0a, 0x01, 0x01});
  bytes.insert(bytes.end(), depth - 1, 0x01);
  return bytes;
}

TEST(Nesting, LimitIsExactForArraysAndObjects) {
  for (auto make : {NestedArrays, NestedObjects}) {
    {
      Decoder decoder(make(NativeObjectInput::kMaxNesting));
      bool ok;
      freeValue(decoder.read(&ok));
      EXPECT_TRUE(ok);
      EXPECT_EQ(decoder.error(), AmfReadError::None);
    }
    {
      Decoder decoder(make(NativeObjectInput::kMaxNesting + 1));
      bool ok;
      freeValue(decoder.read(&ok));
      EXPECT_FALSE(ok);
      EXPECT_EQ(decoder.error(), AmfReadError::BadData);
    }
  }
}

TEST(Nesting, VeryDeepInputFailsWithoutExhaustingTheStack) {
  LifetimeTracker tracker;
  for (auto make : {NestedArrays, NestedObjects}) {
    Decoder decoder(make(200000));
    bool ok;
    freeValue(decoder.read(&ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(decoder.error(), AmfReadError::BadData);
  }
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

struct CountCase {
  const char* name;
  const char* bytes;
  AmfReadError error;
};

class AnnouncedCounts : public ::testing::TestWithParam<CountCase> {};

TEST_P(AnnouncedCounts, AreCheckedAgainstTheBytesLeftBeforeAllocating) {
  LifetimeTracker tracker;
  AllocationProbe probe;
  {
    Decoder decoder(Hex(GetParam().bytes));
    bool ok;
    freeValue(decoder.read(&ok));
    EXPECT_FALSE(ok);
    EXPECT_EQ(decoder.error(), GetParam().error);
  }
  EXPECT_LT(probe.largest(), size_t{64} << 10);
  EXPECT_EQ(tracker.alive(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table,
    AnnouncedCounts,
    ::testing::Values(
        CountCase{"StringLength", "06 ff ff ff ff", AmfReadError::EndOfData},
        CountCase{"TraitsMembers", "0a ff ff ff f3 01 03 'a'", AmfReadError::EndOfData},
        CountCase{"IntVector", "0d ff ff ff ff 00 00 00 00 01", AmfReadError::EndOfData},
        CountCase{"UintVector", "0e ff ff ff ff 00", AmfReadError::EndOfData},
        CountCase{"DoubleVector", "0f ff ff ff ff 00 00", AmfReadError::EndOfData},
        CountCase{"ObjectVector", "10 ff ff ff ff 00 01 04 01", AmfReadError::EndOfData},
        CountCase{"Dictionary", "11 ff ff ff ff 00 04 01", AmfReadError::EndOfData},
        CountCase{"DenseArray", "09 ff ff ff ff 01 04 01", AmfReadError::EndOfData},
        CountCase{"ByteArray", "0c ff ff ff ff 00", AmfReadError::EndOfData},
        CountCase{"Xml", "0b ff ff ff ff 00", AmfReadError::EndOfData},
        CountCase{"XmlDocument", "07 ff ff ff ff 00", AmfReadError::EndOfData}),
    [](const auto& info) { return std::string(info.param.name); });

// The largest intermediate file the feedback service accepts.
constexpr size_t kLargestFile = 5253120;

void PutU29(Bytes& out, uint32_t v) {
  if (v >= 0x4000) {
    out.push_back(static_cast<uint8_t>(0x80 | (v >> 14)));
  }
  if (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(0x80 | ((v >> 7) & 0x7f)));
  }
  out.push_back(static_cast<uint8_t>(v & 0x7f));
}

// Records of the analytics shape (key, value): the first carries a 2,000-byte log text, and every
// later one refers back to its key and its text in six bytes, to the size of the largest file.
Bytes LongTextRecords() {
  Bytes bytes = Hex("0a 23 01 03 'k' 03 'v' 06 1d '.analytics.log' 06");
  PutU29(bytes, 2 * 2000 + 1);
  bytes.insert(bytes.end(), 2000, 'x');
  while (bytes.size() + 6 <= kLargestFile) {
    bytes.insert(bytes.end(), {0x0a, 0x01, 0x06, 0x04, 0x06, 0x06});
  }
  bytes.resize(kLargestFile, kMarkerNull);
  return bytes;
}

TEST(Budget, SharedReferencesToALongTextCostNothing) {
  Bytes bytes = LongTextRecords();
  size_t records = (bytes.size() - 2031) / 6 + 1;
  for (bool wholeStreamKnown : {false, true}) {
    Decoder decoder(bytes);
    if (wholeStreamKnown) {
      decoder.input().endOfInput();
    }
    size_t values = decoder.readAll();
    EXPECT_EQ(decoder.error(), AmfReadError::None);
    EXPECT_GE(values, records);
    EXPECT_EQ(decoder.input().available(), 0u);
  }
}

// 1,050,624 dictionaries of one entry (five bytes each; every one makes a bucket array).
Bytes TinyDictionaries() {
  Bytes bytes;
  for (size_t i = 0; i < kLargestFile / 5; ++i) {
    bytes.insert(bytes.end(), {0x11, 0x03, 0x00, 0x01, 0x01});
  }
  return bytes;
}

// A 1,000-byte string, cheap filler, then a vector of 530,000 objects, each element a reference
// to the string (every element is an array of its own that keeps the string in its table).
Bytes VectorOfReferencesAfterFiller() {
  constexpr uint32_t kElements = 530000;
  Bytes bytes = {0x06};
  PutU29(bytes, 2 * 1000 + 1);
  bytes.insert(bytes.end(), 1000, 's');
  size_t vector = 1 + 3 + 2 + 2 * size_t{kElements};
  bytes.resize(kLargestFile - vector, kMarkerNull);
  bytes.push_back(kMarkerVectorObject);
  PutU29(bytes, 2 * kElements + 1);
  bytes.insert(bytes.end(), {0x00, 0x01});
  for (uint32_t i = 0; i < kElements; ++i) {
    bytes.insert(bytes.end(), {0x06, 0x00});
  }
  return bytes;
}

struct HostileCase {
  const char* name;
  Bytes (*make)();
};

class HostileStreams : public ::testing::TestWithParam<HostileCase> {};

// The ceiling: the ring holding the input, plus the whole decode budget of that input. What a
// decode really allocates is charged, so no stream gets past it.
TEST_P(HostileStreams, StopWithOutOfMemoryUnderTheCeiling) {
  Bytes bytes = GetParam().make();
  ASSERT_EQ(bytes.size(), kLargestFile);
  const size_t ceiling = bytes.size() + NativeObjectInput::kBudgetBase +
                         NativeObjectInput::kBudgetPerByte * bytes.size();
  for (bool wholeStreamKnown : {false, true}) {
    AllocationProbe probe;
    {
      Decoder decoder(bytes);
      if (wholeStreamKnown) {
        decoder.input().endOfInput();
      }
      decoder.readAll();
      EXPECT_EQ(decoder.error(), AmfReadError::OutOfMemory);
    }
    EXPECT_LT(probe.peakBytes(), ceiling);
    RecordProperty(wholeStreamKnown ? "peak_bytes_whole_stream_known" : "peak_bytes",
                   std::to_string(probe.peakBytes()));
  }
}

INSTANTIATE_TEST_SUITE_P(Table,
                         HostileStreams,
                         ::testing::Values(HostileCase{"TinyDictionaries", TinyDictionaries},
                                           HostileCase{"VectorOfReferencesAfterFiller",
                                                       VectorOfReferencesAfterFiller}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Budget, ModerateUseStaysWithinIt) {
  Bytes bytes = Hex("06 07 'abc' 0a 0b 01 03 'a' 06 00");
  for (int i = 0; i < 5000; ++i) {
    bytes.insert(bytes.end(), {0x02, 0x06, 0x00});
  }
  bytes.push_back(0x01);
  Decoder decoder(bytes);
  EXPECT_EQ(decoder.readAll(), 2u);
  EXPECT_EQ(decoder.error(), AmfReadError::None);
}

TEST(MistypedReferences, AreBadDataNotACast) {
  const char* cases[] = {
      "08 01 00 00 00 00 00 00 00 00 0a 00",  // object -> date
      "0a 0b 01 01 09 00",                    // array -> object
      "0a 0b 01 01 08 00",                    // date -> object
      "0a 0b 01 01 0b 00",                    // xml -> object
      "0a 0b 01 01 0c 00",                    // byte array -> object
      "0a 0b 01 01 0d 00",                    // int vector -> object
      "0d 01 00 0e 00",                       // uint vector -> int vector
      "0a 0b 01 01 10 00",                    // object vector -> object
      "0a 0b 01 01 11 00",                    // dictionary -> object
      "09 01 01 0a 00",                       // object -> array
  };
  for (const char* bytes : cases) {
    LifetimeTracker tracker;
    {
      Decoder decoder(Hex(bytes));
      EXPECT_EQ(decoder.readAll(), 1u) << bytes;
      EXPECT_EQ(decoder.error(), AmfReadError::BadData) << bytes;
    }
    EXPECT_EQ(tracker.alive(), 0u);
  }
}

using amf_test::kRichStream;

TEST(Truncation, EveryPrefixOfARichStreamDecodesOrFailsCleanly) {
  Bytes full = Hex(kRichStream);
  {
    Decoder decoder(full);
    EXPECT_EQ(decoder.readAll(), 17u);
    ASSERT_EQ(decoder.error(), AmfReadError::None);
  }
  LifetimeTracker tracker;
  for (size_t length = 0; length < full.size(); ++length) {
    Bytes prefix(full.begin(), full.begin() + static_cast<long>(length));
    {
      Decoder decoder(prefix);
      std::vector<AmfValue*> values;
      decoder.readAll(&values);
      AmfReadError error = decoder.error();
      EXPECT_TRUE(error == AmfReadError::None || error == AmfReadError::EndOfData)
          << length << " " << static_cast<int>(error);
      decoder.finish();
      for (AmfValue* value : values) {
        freeValue(value);
      }
    }
    ASSERT_EQ(tracker.alive(), 0u) << length;
  }
  EXPECT_EQ(tracker.faults(), 0u);
}

TEST(TrailingBytes, StopOrFailAfterTheLastWholeValue) {
  struct Case {
    const char* suffix;
    size_t values;
    AmfReadError error;
    int pending;
  } cases[] = {
      {"", 17, AmfReadError::None, -1},
      {"12", 17, AmfReadError::None, 0x12},
      {"ff 00", 17, AmfReadError::None, 0xff},
      {"04", 17, AmfReadError::EndOfData, -1},
      {"06 05 'a'", 17, AmfReadError::EndOfData, -1},
      {"0a 00", 18, AmfReadError::None, -1},  // a whole value: reference to the first object
      {"0a 7e", 17, AmfReadError::BadData, -1},
  };
  for (const Case& c : cases) {
    Bytes bytes = Hex(std::string(kRichStream) + " " + c.suffix);
    Decoder decoder(bytes);
    EXPECT_EQ(decoder.readAll(), c.values) << c.suffix;
    EXPECT_EQ(decoder.error(), c.error) << c.suffix;
    if (c.pending >= 0) {
      EXPECT_EQ(decoder.input().pendingMarker(), c.pending) << c.suffix;
    }
  }
}

TEST(FreshValues, ASmallRecordStreamDecodesWithoutSurprises) {
  // Two records of the analytics shape, then a .tlm.version marker record.
  Decoder decoder(
      Hex("0a 23 01 03 'k' 03 'v' 06 09 '.api' 06 03 'A' "
          "0a 01 06 04 06 03 'B'"));
  std::vector<AmfValue*> values;
  EXPECT_EQ(decoder.readAll(&values), 2u);
  auto* second = dynamic_cast<GenericObject*>(values[1]->object);
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(amf_test::Text(second->sealedValue(0)), ".api");
  EXPECT_STREQ(amf_test::Text(second->sealedValue(1)), "B");
  for (AmfValue* value : values) {
    freeValue(value);
  }
}

}  // namespace
