// The writer: integer boundaries, U29 lengths, AmfBuffer growth, the inline forms and
// round trips through the reader.
#include <gtest/gtest.h>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Bytes;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::ToHex;
using amf_test::Writer;

// Integers that fit 29 bits in two's complement, -268435456 to 268435455, go out after marker 04.
// One step beyond either end the value is written as an eight-byte double after marker 05, so
// nothing is cut off.
TEST(WriterScalars, IntegerBoundaries) {
  struct Case {
    int32_t value;
    const char* bytes;
  } cases[] = {
      {0, "04 00"},
      {127, "04 7f"},
      {128, "04 81 00"},
      {268435455, "04 bf ff ff ff"},
      {268435456, "05 41 b0 00 00 00 00 00 00"},
      {-1, "04 ff ff ff ff"},
      {-268435456, "04 c0 80 80 00"},
      {-268435457, "05 c1 b0 00 00 01 00 00 00"},
  };
  for (const Case& c : cases) {
    Writer writer;
    writer.out().writeInteger(c.value);
    EXPECT_EQ(ToHex(writer.bytes()), ToHex(Hex(c.bytes))) << c.value;
    // Counts values, not bytes or markers: an integer that went out as a double is still one.
    EXPECT_EQ(writer.out().completed(), 1);
  }
}

// Checks the bare length encoding, with no marker in front. The first three bytes carry seven bits
// each and a continuation bit, while a fourth carries a full eight. So 2097152, which is 1 << 21,
// becomes 80 c0 80 00: its only set bit lands in the second byte as 0x40.
TEST(WriterScalars, U29Lengths) {
  struct Case {
    uint32_t value;
    const char* bytes;
  } cases[] = {
      {127, "7f"},
      {128, "81 00"},
      {16383, "ff 7f"},
      {16384, "81 80 00"},
      {2097151, "ff ff 7f"},
      {2097152, "80 c0 80 00"},
      {0x1FFFFFFF, "ff ff ff ff"},
      {0x20000001, "01"},  // bits above the 29th are lost
  };
  for (const Case& c : cases) {
    Writer writer;
    writer.out().writeU29(c.value);
    EXPECT_EQ(ToHex(writer.bytes()), ToHex(Hex(c.bytes))) << c.value;
  }
}

TEST(WriterScalars, StringsAreNumberedAndEmptyOnesAreNot) {
  Writer writer;
  writer.out().writeString("abc");
  writer.out().writeString("abc");
  // The empty string goes out as 06 01 and takes no number. "abc" is string 0, so "de" becomes
  // string 1 and its repeat is 06 02, twice the index.
  writer.out().writeString("");
  writer.out().writeString("de");
  writer.out().writeString("de");
  writer.out().writeNull();
  writer.out().writeBoolean(true);
  writer.out().writeDouble(0.5);
  EXPECT_EQ(
      ToHex(writer.bytes()),
      ToHex(Hex("06 07 'abc' 06 00 06 01 06 05 'de' 06 02 01 03 05 3f e0 00 00 00 00 00 00")));
  EXPECT_EQ(writer.out().completed(), 8);
}

TEST(AmfBufferTest, GrowthFromZeroCapacity) {
  AmfBuffer buffer(nullptr);
  EXPECT_EQ(buffer.capacity(), 0u);
  uint8_t bytes[4] = {1, 2, 3, 4};
  buffer.write(bytes, 1);
  // Growth is to twice the capacity plus two. The constant is what gets a buffer off zero: 2 * 0 +
  // 2 = 2.
  EXPECT_EQ(buffer.capacity(), 2u);
  buffer.write(bytes + 1, 3);
  // 1 + 3 does not fit in 2, so the capacity becomes 2 * 2 + 2 = 6. Adding the length written
  // instead of the constant would give 7.
  EXPECT_EQ(buffer.capacity(), 6u);
  EXPECT_EQ(buffer.size(), 4u);
  buffer.write(bytes, 2);  // 4 + 2 reaches the capacity: grows to 2 * 6 + 2
  EXPECT_EQ(buffer.capacity(), 14u);
  uint8_t out[10] = {};
  // Reading has a position of its own, which the writes did not move, so it starts at the first
  // byte.
  EXPECT_EQ(buffer.read(out, 10), 6u);  // a short read copies what there is
  EXPECT_EQ(Bytes(out, out + 6), Bytes({1, 2, 3, 4, 1, 2}));
  EXPECT_EQ(buffer.available(), 0u);
  EXPECT_FALSE(buffer.borrowsData());
}

TEST(AmfBufferTest, BorrowedDataDropsWritesThatDoNotFit) {
  uint8_t data[3] = {9, 8, 7};
  // The borrowed bytes count as content from the start: size is 3 although the write position is
  // 0, and overwriting the first byte leaves the size alone.
  AmfBuffer buffer(nullptr, data, 3);
  EXPECT_TRUE(buffer.borrowsData());
  uint8_t byte = 1;
  buffer.write(&byte, 1);  // write position 0: fits, overwrites
  EXPECT_EQ(data[0], 1);
  buffer.write(data, 3);  // 1 + 3 > 3: dropped
  EXPECT_EQ(buffer.size(), 3u);
  // The write is dropped whole, not cut to the room left: a partial copy would have put data[0],
  // now 1, here.
  EXPECT_EQ(data[1], 8);
}

// Decodes `bytes`, writes every value with a fresh table and expects `expected` back.
void ExpectRewrite(const char* bytes, const char* expected) {
  Decoder decoder(Hex(bytes));
  std::vector<AmfValue*> values;
  decoder.readAll(&values);
  ASSERT_EQ(decoder.error(), AmfReadError::None) << bytes;
  // One writer takes all the values, because string, class and object numbers run on from one
  // top-level value to the next. In TraitsAndStringReferences the second object's 01 names the
  // class that the first one sent.
  Writer writer;
  for (AmfValue* value : values) {
    writer.out().writeValue(value);
    freeValue(value);
  }
  // Both sides go through ToHex, so the quoted text in the expected string compares as plain hex.
  EXPECT_EQ(ToHex(writer.bytes()), ToHex(Hex(expected))) << bytes;
}

// The output equals the input in every case but UndefinedInArrayBecomesNull, where element 00
// returns as 01. SelfReference and SelfArray need a container to be numbered before its contents
// are written, or the inner 0a 00 and 09 00 could not refer to it. In ArrayOfObjects the array
// takes index 0, so the reference to its first element is 02.
TEST(WriterComplex, InlineFormsRoundTrip) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  } cases[] = {
      {"SealedObject", "0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05",
       "0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05"},
      {"TraitsAndStringReferences", "0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05 0a 01 06 00 04 06",
       "0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05 0a 01 06 00 04 06"},
      {"DynamicObject", "0a 0b 03 'C' 03 'x' 04 01 01", "0a 0b 03 'C' 03 'x' 04 01 01"},
      {"ObjectBackReference", "0a 0b 01 01 0a 00", "0a 0b 01 01 0a 00"},
      {"SelfReference", "0a 0b 01 03 'n' 0a 00 01", "0a 0b 01 03 'n' 0a 00 01"},
      {"Date", "08 01 00 00 00 00 00 00 00 00", "08 01 00 00 00 00 00 00 00 00"},
      {"Xml", "0b 07 '<a>' 07 07 '<b>'", "0b 07 '<a>' 07 07 '<b>'"},
      {"ByteArray", "0c 07 01 02 03", "0c 07 01 02 03"},
      {"IntVector", "0d 05 01 00 00 00 01 ff ff ff ff", "0d 05 01 00 00 00 01 ff ff ff ff"},
      {"DoubleVector", "0f 03 00 3f f0 00 00 00 00 00 00", "0f 03 00 3f f0 00 00 00 00 00 00"},
      {"Dictionary", "11 03 01 04 01 06 03 'a'", "11 03 01 04 01 06 03 'a'"},
      {"DenseArray", "09 05 01 06 03 'a' 04 07", "09 05 01 06 03 'a' 04 07"},
      {"AssociativeArray", "09 03 03 'k' 04 01 01 02", "09 03 03 'k' 04 01 01 02"},
      {"UndefinedInArrayBecomesNull", "09 03 01 00", "09 03 01 01"},
      {"ArrayOfObjects", "09 05 01 0a 0b 01 01 0a 02", "09 05 01 0a 0b 01 01 0a 02"},
      {"ObjectVector", "10 05 00 03 'T' 04 01 06 03 'a'", "10 05 00 03 'T' 04 01 06 03 'a'"},
      {"ObjectVectorNoType", "10 03 01 01 02", "10 03 01 01 02"},
      {"SelfArray", "09 03 01 09 00", "09 03 01 09 00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRewrite(c.in, c.out);
  }
}

TEST(WriterComplex, ArrayWrittenTwiceIsWholeBothTimes) {
  // Holds a keyed part and a dense part at once: 05 announces two dense elements, the key 'k' and
  // its value come next, and 01 ends the keys.
  Decoder decoder(Hex("09 05 03 'k' 04 01 01 04 02 04 03"));
  AmfValue* value = decoder.read();
  ASSERT_EQ(decoder.error(), AmfReadError::None);
  std::string first;
  for (int i = 0; i < 2; ++i) {
    // A fresh writer for each pass: within a single one the second write could go out as a mere
    // back-reference. Equal bytes show that writing leaves the array's keys and elements in place.
    Writer writer;
    writer.out().writeValue(value);
    if (i == 0) {
      first = ToHex(writer.bytes());
    } else {
      EXPECT_EQ(ToHex(writer.bytes()), first);
    }
  }
  EXPECT_EQ(first, ToHex(Hex("09 05 03 'k' 04 01 01 04 02 04 03")));
  freeValue(value);
}

TEST(WriterComplex, NullPointersAndUnsetValuesWriteNull) {
  Writer writer;
  writer.out().writeObject(nullptr);
  writer.out().writeArray(nullptr);
  AmfValue unset;
  writer.out().writeValue(&unset);
  writer.out().writeValue(nullptr);
  // A string value with a null pointer is written as null, 01, and not as the empty string, 06 01.
  AmfValue nullString;
  nullString.type = kMarkerString;
  nullString.string = nullptr;
  writer.out().writeValue(&nullString);
  EXPECT_EQ(ToHex(writer.bytes()), "01 01 01 01 01");
  // Each of the five nulls counts as a completed value, the two from null pointers to an object
  // and an array included.
  EXPECT_EQ(writer.out().completed(), 5);
}

}  // namespace
