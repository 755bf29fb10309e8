// Arrays and object vectors keep their contents re-encoded as references into their own tables.
#include <gtest/gtest.h>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Bytes;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::ToHex;

// Gives null for an object of another class, so the tests' ASSERT_NE also checks the decoded type.
AmfArray* AsArray(AmfValue* value) {
  return dynamic_cast<AmfArray*>(valueObject(value));
}

Bytes Contents(AmfBuffer& buffer) {
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// The count 05 means inline with 2 dense elements (5 >> 1), and the following 01 is the empty key
// that ends the associative part. The inline "a" becomes entry 0 of the array's own lookup, so it
// is kept as 06 00.
TEST(ArraysTest, DenseElementsBecomeReferencesIntoTheArraysLookup) {
  Decoder decoder(Hex("09 05 01 06 03 'a' 04 07"));
  AmfValue* value = decoder.read();
  AmfArray* array = AsArray(value);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->denseCount(), 2u);
  EXPECT_EQ(ToHex(Contents(array->denseBuffer())), "06 00 04 07");
  EXPECT_EQ(array->associativeBuffer().size(), 0u);
  char* held = array->lookup().getString(0);
  EXPECT_STREQ(held, "a");
  freeText(held);
  freeValue(value);
}

// Here "k" is string 0 and "kk" string 1, written as references 00 and 02 because the index sits
// above the low bit.
TEST(ArraysTest, AssociativePartAndNextKeyWalks) {
  Decoder decoder(Hex("09 01 03 'k' 04 01 05 'kk' 06 00 01"));
  AmfValue* value = decoder.read();
  AmfArray* array = AsArray(value);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(array->denseCount(), 0u);
  // Keys and values alternate; the value "k" is a reference to the key's own entry.
  EXPECT_EQ(ToHex(Contents(array->associativeBuffer())), "06 00 04 01 06 02 06 00");
  for (int walk = 0; walk < 2; ++walk) {
    SCOPED_TRACE(walk);
    const char* key = array->nextKey();
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "k");
    AmfValue one;
    // nextKey() leaves the buffer at the key's value, so the value must be read before the next
    // key is asked for.
    ASSERT_TRUE(readValue(array->associativeBuffer(), one));
    EXPECT_EQ(one.integer, 1);
    key = array->nextKey();
    ASSERT_NE(key, nullptr);
    EXPECT_STREQ(key, "kk");
    AmfValue text;
    ASSERT_TRUE(readValue(array->associativeBuffer(), text));
    EXPECT_STREQ(text.string, "k");
    // The value lives on the stack, so only its text is freed; the keys are not the caller's to
    // free.
    freeText(text.string);
    EXPECT_EQ(array->nextKey(), nullptr);  // end: the next walk starts over
  }
  freeValue(value);
}

TEST(ArraysTest, SingleKeyWalkFromTheSpecifiedBytes) {
  Decoder decoder(Hex("09 01 03 'k' 04 01 01"));
  AmfValue* value = decoder.read();
  AmfArray* array = AsArray(value);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(ToHex(Contents(array->associativeBuffer())), "06 00 04 01");
  EXPECT_STREQ(array->nextKey(), "k");
  AmfValue skipped;
  ASSERT_TRUE(readValue(array->associativeBuffer(), skipped));
  EXPECT_EQ(array->nextKey(), nullptr);
  EXPECT_STREQ(array->nextKey(), "k");
  freeValue(value);
}

// The object is entry 1 in the reader's lookup, after the array itself, but entry 0 in the array's
// own, hence 0a 00 in the dense buffer.
TEST(ArraysTest, ReadingBackAddsNothingToTheArraysLookup) {
  Decoder decoder(Hex("09 07 01 06 03 'a' 0a 0b 01 01 06 00"));
  AmfValue* value = decoder.read();
  AmfArray* array = AsArray(value);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(ToHex(Contents(array->denseBuffer())), "06 00 0a 00 06 00");
  size_t strings = array->lookup().stringCount();
  size_t objects = array->lookup().objectCount();
  // The view uses the array's private context because the indices in these bytes have meaning only
  // in the array's tables.
  AmfBuffer view(array->privateContext(), array->denseBuffer().data(), array->denseBuffer().size());
  for (int i = 0; i < 3; ++i) {
    AmfValue element;
    ASSERT_TRUE(readValue(view, element));
    if (element.type == kMarkerString) {
      EXPECT_STREQ(element.string, "a");
      freeText(element.string);
    } else {
      EXPECT_NE(dynamic_cast<GenericObject*>(element.object), nullptr);
      // Each read of a reference hands out a counted pointer, which has to be given back.
      release(element.object);
    }
  }
  EXPECT_EQ(array->lookup().stringCount(), strings);
  EXPECT_EQ(array->lookup().objectCount(), objects);
  freeValue(value);
}

// KeyShort announces two bytes (05 >> 1) and has one. KeyReferenceUnknown asks for string 1 of an
// empty table. ElementTypeConfusion uses the object marker for reference 0, which is the array
// still being read, so the class does not match.
TEST(ArraysTest, FailuresLeaveThePartialArrayToTheLookup) {
  struct Case {
    const char* name;
    const char* bytes;
    AmfReadError error;
  } cases[] = {
      {"DenseShort", "09 05 01 04 01", AmfReadError::EndOfData},
      {"KeyShort", "09 01 05 'k'", AmfReadError::EndOfData},
      {"ValueMissing", "09 01 03 'k'", AmfReadError::EndOfData},
      {"UnsupportedValueMarker", "09 01 03 'k' 12", AmfReadError::BadData},
      {"KeyReferenceUnknown", "09 01 02", AmfReadError::BadData},
      {"ElementTypeConfusion", "09 03 01 0a 00", AmfReadError::BadData},
  };
  for (const Case& c : cases) {
    Decoder decoder(Hex(c.bytes));
    bool ok;
    AmfValue* value = decoder.read(&ok);
    EXPECT_FALSE(ok) << c.name;
    EXPECT_EQ(decoder.error(), c.error) << c.name;
    // The array is registered before its contents are read, so that elements can refer back to it;
    // it therefore stays in the lookup after a failure.
    EXPECT_EQ(decoder.lookup().objectCount(), 1u) << c.name;
    freeValue(value);
  }
}

// The header 07 gives 3 elements and the 01 after it marks the vector as fixed. Each element has
// tables of its own, so both the string and the object become reference 0 there.
TEST(ObjectVectors, ElementsAreOneValueArrays) {
  Decoder decoder(Hex("10 07 01 03 'T' 04 05 06 03 'x' 0a 0b 01 01"));
  AmfValue* value = decoder.read();
  auto* vector = dynamic_cast<AmfTypedArray<AmfArray*>*>(valueObject(value));
  ASSERT_NE(vector, nullptr) << static_cast<int>(decoder.error());
  EXPECT_EQ(vector->length, 3u);
  EXPECT_TRUE(vector->fixed);
  EXPECT_STREQ(vector->typeName, "T");
  EXPECT_EQ(ToHex(Contents(vector->element(0)->denseBuffer())), "04 05");
  EXPECT_EQ(ToHex(Contents(vector->element(1)->denseBuffer())), "06 00");
  EXPECT_EQ(ToHex(Contents(vector->element(2)->denseBuffer())), "0a 00");
  // Only the vector is registered in the reader's lookup, plus the object it holds.
  EXPECT_EQ(decoder.lookup().objectCount(), 2u);
  freeValue(value);
}

TEST(ObjectVectors, ElementCountBeyondTheBytesLeftIsRefusedBeforeAllocating) {
  // The four-byte number 81 80 80 01 is 2^22 + 1; dropping the inline bit leaves 2^21.
  Decoder decoder(Hex("10 81 80 80 01 00 01 04 01"));  // 2^21 elements, 3 bytes left
  bool ok;
  AmfValue* value = decoder.read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(decoder.error(), AmfReadError::EndOfData);
  // An empty lookup shows that the refusal came before the vector was registered.
  EXPECT_EQ(decoder.lookup().objectCount(), 0u);
  freeValue(value);
}

}  // namespace
