// The ring buffer, the primitive reads and readValue, byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Bytes;
using amf_test::Decoder;
using amf_test::Hex;

// Drives the reader at three levels: a DataInputBuffer of eight bytes on its own, a Decoder that
// turns hex streams into AmfValue objects, and typed reads made directly on decoder.input(). Reads
// of one decoder depend on what came before them, because the string table, a pending marker and
// the first error carry over. A failed read still returns a value to inspect, and the tests
// release it with freeValue like a good one.
TEST(RingBuffer, ReadWrapsAroundTheEnd) {
  DataInputBuffer ring(nullptr, 8);
  uint8_t fill[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  uint8_t sink[8];
  ASSERT_EQ(ring.write(fill, 5), 5u);
  ASSERT_EQ(ring.read(sink, 5), 5u);  // read position 5, write position 5, empty
  uint8_t data[6] = {10, 11, 12, 13, 14, 15};
  ASSERT_EQ(ring.write(data, 6), 6u);  // positions 5, 6, 7, 0, 1, 2
  // Six bytes written from position 5 end at 11, which wraps to 3 in a ring of 8.
  EXPECT_EQ(ring.writePosition(), 3u);
  uint8_t out[4] = {};
  ASSERT_EQ(ring.read(out, 4), 4u);
  // These four bytes lay at positions 5, 6, 7 and 0, so the read itself crosses the end of the
  // storage.
  EXPECT_EQ(Bytes(out, out + 4), Bytes({10, 11, 12, 13}));
  EXPECT_EQ(ring.readPosition(), 1u);
  EXPECT_EQ(ring.available(), 2u);
}

TEST(RingBuffer, WriteTakesOnlyTheFreeSpaceAndShortReadsCopyNothing) {
  DataInputBuffer ring(nullptr, 8);
  uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_EQ(ring.write(data, 6), 6u);
  // A write may be partial: with 6 of 8 bytes used it takes the first two of five and returns 2.
  // The caller has to look at the count to know what was left over.
  EXPECT_EQ(ring.write(data, 5), 2u);
  EXPECT_EQ(ring.write(data, 1), 0u);
  uint8_t out[9] = {0xAA};
  // A read is all or nothing, unlike a write. Asking for 9 bytes when 8 are there returns 0,
  // leaves the 0xAA in place and consumes nothing, so the read of 8 below still succeeds.
  EXPECT_EQ(ring.read(out, 9), 0u);
  EXPECT_EQ(out[0], 0xAA);
  EXPECT_EQ(ring.available(), 8u);
  EXPECT_EQ(ring.read(out, 8), 8u);
  EXPECT_EQ(ring.readPosition(), 0u);  // wrapped exactly at capacity
}

// One encoded value and its expected result. The type is checked for failing rows too, while
// number and text count just when ok is true.
struct ScalarCase {
  const char* name;
  const char* bytes;
  int32_t type;
  // Independent of error: DoubleShort expects ok together with EndOfData, and Marker18 expects a
  // failure with no error.
  bool ok;
  AmfReadError error;
  double number;     // integer, double or boolean payload, as a double
  const char* text;  // string payload, "<null>" for a null string
};

class ScalarTable : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarTable, DecodesByteForByte) {
  const ScalarCase& c = GetParam();
  Decoder decoder(Hex(c.bytes));
  bool ok;
  AmfValue* value = decoder.read(&ok);
  EXPECT_EQ(ok, c.ok);
  EXPECT_EQ(value->type, c.type);
  // The type 255 alone is ambiguous: it comes from the byte ff with no error and from an empty
  // stream with EndOfData.
  EXPECT_EQ(decoder.error(), c.error);
  if (c.ok) {
    switch (value->type) {
      case kMarkerInteger:
        EXPECT_EQ(value->integer, static_cast<int32_t>(c.number));
        break;
      case kMarkerDouble:
        // NaN compares unequal to itself, so it needs its own test.
        if (std::isnan(c.number)) {
          EXPECT_TRUE(std::isnan(value->number));
        } else {
          EXPECT_EQ(value->number, c.number);
        }
        break;
      case kMarkerTrue:
      case kMarkerFalse:
        EXPECT_EQ(value->boolean, c.number != 0);
        break;
      default:
        // Strings, undefined and null arrive here. The word "<null>" stands for a null pointer,
        // which keeps undefined and null apart from an empty string, expected as "".
        if (std::strcmp(c.text, "<null>") == 0) {
          EXPECT_EQ(value->string, nullptr);
        } else {
          ASSERT_NE(value->string, nullptr);
          EXPECT_STREQ(value->string, c.text);
        }
    }
  }
  freeValue(value);
}

// Integers carry 7 bits in each of the first three bytes and 8 in a fourth, and 29-bit results
// from 2^28 up are negative: c0 80 80 00 is 2^28, minus 2^29 gives -268435456. A string header
// holds the length shifted left by one with the low bit set, so 07 means three bytes. With the low
// bit clear it is a table index, so 02 asks for entry 1 and fails on an empty table.
INSTANTIATE_TEST_SUITE_P(
    Primitives,
    ScalarTable,
    ::testing::Values(
        ScalarCase{"IntMinusOne", "04 ff ff ff ff", 4, true, AmfReadError::None, -1, ""},
        ScalarCase{"Int127", "04 7f", 4, true, AmfReadError::None, 127, ""},
        ScalarCase{"IntTwoByteZero", "04 80 00", 4, true, AmfReadError::None, 0, ""},
        ScalarCase{"IntMax", "04 bf ff ff ff", 4, true, AmfReadError::None, 268435455, ""},
        ScalarCase{"IntMin", "04 c0 80 80 00", 4, true, AmfReadError::None, -268435456, ""},
        ScalarCase{"Int128", "04 81 00", 4, true, AmfReadError::None, 128, ""},
        ScalarCase{"IntThreeBytes", "04 81 80 00", 4, true, AmfReadError::None, 16384, ""},
        ScalarCase{"IntTruncated", "04 ff ff", 4, false, AmfReadError::EndOfData, 0, ""},
        ScalarCase{"Double", "05 3f f8 00 00 00 00 00 00", 5, true, AmfReadError::None, 1.5, ""},
        ScalarCase{"DoubleNaN", "05 7f f8 00 00 00 00 00 00", 5, true, AmfReadError::None, NAN, ""},
        ScalarCase{"DoubleShort", "05 00 00 00", 5, true, AmfReadError::EndOfData, -1.0, ""},
        ScalarCase{"True", "03", 3, true, AmfReadError::None, 1, ""},
        ScalarCase{"False", "02", 2, true, AmfReadError::None, 0, ""},
        ScalarCase{"Undefined", "00", 0, true, AmfReadError::None, 0, "<null>"},
        ScalarCase{"Null", "01", 1, true, AmfReadError::None, 0, "<null>"},
        ScalarCase{"EmptyString", "06 01", 6, true, AmfReadError::None, 0, ""},
        ScalarCase{"String", "06 07 'abc'", 6, true, AmfReadError::None, 0, "abc"},
        ScalarCase{"StringUtf8", "06 05 c3 a9", 6, true, AmfReadError::None, 0, "\xc3\xa9"},
        ScalarCase{"StringRefEmptyTable", "06 02", 6, false, AmfReadError::BadData, 0, ""},
        ScalarCase{"StringShort", "06 09 'a'", 6, false, AmfReadError::EndOfData, 0, ""},
        ScalarCase{"StringNoLength", "06", 6, false, AmfReadError::EndOfData, 0, ""},
        ScalarCase{"Marker18", "12", 18, false, AmfReadError::None, 0, ""},
        ScalarCase{"MarkerFF", "ff", 255, false, AmfReadError::None, 0, ""},
        ScalarCase{"Empty", "", 255, false, AmfReadError::EndOfData, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Primitives, ShortDoubleStopsEveryLaterRead) {
  Decoder decoder(Hex("05 00 00 00"));
  bool ok;
  AmfValue* value = decoder.read(&ok);
  // A double cut short reports ok and the number -1.0, just as a real -1.0 would. The error code
  // tells the two apart, and it makes the next read fail.
  EXPECT_TRUE(ok);
  EXPECT_EQ(value->number, -1.0);
  freeValue(value);
  value = decoder.read(&ok);
  EXPECT_FALSE(ok);
  freeValue(value);
}

TEST(Primitives, StringTableKeepsNonEmptyStringsOnly) {
  Decoder decoder(Hex("06 01 06 07 'abc' 06 00 06 00"));
  std::vector<AmfValue*> values;
  EXPECT_EQ(decoder.readAll(&values), 4u);
  // The empty string takes no index. If it did, "abc" would be entry 1 and both 06 00 references
  // would find the wrong string.
  EXPECT_EQ(decoder.lookup().stringCount(), 1u);
  ASSERT_EQ(values.size(), 4u);
  EXPECT_STREQ(values[1]->string, "abc");
  EXPECT_STREQ(values[2]->string, "abc");
  // The table keeps the string the reader made, and back-references share it: one string, three
  // holders, each value freeing its own hold.
  EXPECT_EQ(values[1]->string, values[2]->string);
  EXPECT_EQ(values[2]->string, values[3]->string);
  for (AmfValue* v : values) {
    freeValue(v);
  }
}

TEST(Primitives, UnsupportedMarkerStaysPending) {
  Decoder decoder(Hex("12 04 01"));
  // Repeating the read shows that a retry neither skips the marker nor touches the bytes behind
  // it.
  for (int i = 0; i < 3; ++i) {
    bool ok;
    AmfValue* value = decoder.read(&ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(value->type, 0x12);
    freeValue(value);
  }
  EXPECT_EQ(decoder.error(), AmfReadError::None);
  EXPECT_EQ(decoder.input().pendingMarker(), 0x12);
  // The marker has left the ring and is held apart, so 04 01 is what remains.
  EXPECT_EQ(decoder.input().available(), 2u);
}

TEST(Primitives, TypedReadsCheckTheirMarkers) {
  Decoder decoder(Hex("04 01"));
  double number = 0;
  // The stream holds a well-formed integer 1, but readNumber wants a double marker and does not
  // convert.
  EXPECT_FALSE(decoder.input().readNumber(number));
  EXPECT_EQ(decoder.error(), AmfReadError::BadData);
  // Sticky: nothing resets it, and the first cause is kept.
  int32_t integer = 0;
  EXPECT_FALSE(decoder.input().readInteger(integer));
  EXPECT_EQ(decoder.error(), AmfReadError::BadData);
}

// readInteger also accepts a double. NaN and values out of range still return true, with INT32_MIN
// as the result, so the return value does not reveal the loss.
TEST(Primitives, IntegerReadOfADoubleTruncatesTowardZero) {
  struct Case {
    const char* bytes;
    int32_t expected;
  } cases[] = {
      {"05 c0 04 00 00 00 00 00 00", -2},         // -2.5
      {"05 40 04 00 00 00 00 00 00", 2},          // 2.5
      {"05 7f f8 00 00 00 00 00 00", INT32_MIN},  // NaN
      {"05 41 f0 00 00 00 00 00 00", INT32_MIN},  // 2^32, out of range
  };
  for (const Case& c : cases) {
    Decoder decoder(Hex(c.bytes));
    int32_t out = 0;
    EXPECT_TRUE(decoder.input().readInteger(out)) << c.bytes;
    EXPECT_EQ(out, c.expected) << c.bytes;
  }
}

TEST(Values, CopyValueDuplicatesStringsAndCountsObjects) {
  Decoder decoder(Hex("06 07 'abc' 08 01 00 00 00 00 00 00 00 00"));
  AmfValue* text = decoder.read();
  AmfValue* date = decoder.read();
  AmfValue* copy = newValue();
  copyValue(copy, text);
  // copyValue makes a string of its own, unlike a back-reference in the stream, which shares the
  // pointer.
  EXPECT_NE(copy->string, text->string);
  EXPECT_STREQ(copy->string, "abc");
  freeValue(copy);
  RCObj* object = date->object;
  // One reference belongs to the decoder's lookup and one to date. The raw pointer adds none, so
  // it may be used just while one of those holders remains.
  EXPECT_EQ(object->refCount, 2);
  copy = newValue();
  copyValue(copy, date);
  EXPECT_EQ(object->refCount, 3);
  freeValue(copy);
  EXPECT_EQ(object->refCount, 2);
  freeValue(text);
  freeValue(date);
}

}  // namespace
