// Objects, traits, dates, XML, numeric vectors and dictionaries, byte for byte.
#include <gtest/gtest.h>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::Text;

// Decodes composite values from hex streams and inspects the concrete object behind each result.
// AsObject and AsDictionary turn a value of another kind into null, so an assertion can stop the
// test before a bad dereference. Strings, traits and objects are numbered in the order they
// appear, and later bytes refer back to those numbers, so inserting something into a stream can
// shift its references. Object pointers are borrowed from their AmfValue, which is why the values
// are freed after the last check.
GenericObject* AsObject(AmfValue* value) {
  return value != nullptr && value->type == kMarkerObject
             ? dynamic_cast<GenericObject*>(value->object)
             : nullptr;
}

TEST(Objects, SealedAnonymousClassAndTraitsReference) {
  // The header 23 sets the two low bits for a new object with new traits, leaves the dynamic bit 8
  // clear, and gives 2 members in the bits from 16 up. The second object's 01 has the traits bit
  // clear, so it names traits 0 and goes straight on to its values.
  Decoder decoder(Hex("0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05  0a 01 06 03 'b' 04 06"));
  AmfValue* first = decoder.read();
  AmfValue* second = decoder.read();
  GenericObject* a = AsObject(first);
  GenericObject* b = AsObject(second);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(a->classInfo()->className(), "");
  EXPECT_FALSE(a->classInfo()->isDynamic());
  EXPECT_STREQ(Text(a->sealedMember("k")), "a");
  EXPECT_EQ(a->sealedMember("v")->integer, 5);
  EXPECT_EQ(a->classInfo(), b->classInfo());  // traits index 0 reused
  EXPECT_STREQ(Text(b->sealedMember("k")), "b");
  EXPECT_EQ(b->sealedMember("v")->integer, 6);
  // An unknown name gives a null pointer, not a value of type null.
  EXPECT_EQ(a->sealedMember("missing"), nullptr);
  EXPECT_EQ(decoder.error(), AmfReadError::None);
  freeValue(first);
  freeValue(second);
}

TEST(Objects, DynamicMembers) {
  // The header 0b means new traits, dynamic, no sealed members. Name and value pairs follow until
  // an empty name, the final 01. Names and string values share one table, so 06 00 yields the
  // member name "x".
  Decoder decoder(Hex("0a 0b 01 03 'x' 04 01 03 'y' 06 00 01"));
  AmfValue* value = decoder.read();
  GenericObject* object = AsObject(value);
  ASSERT_NE(object, nullptr);
  ASSERT_EQ(object->dynamicCount(), 2);
  EXPECT_STREQ(object->dynamicName(0), "x");
  EXPECT_EQ(object->dynamicValue(0)->integer, 1);
  EXPECT_STREQ(object->dynamicName(1), "y");
  EXPECT_STREQ(Text(object->dynamicValue(1)), "x");  // string reference 0
  // The position of the walk is kept between calls. The null after the last name marks the end
  // once, and the call after it begins again.
  EXPECT_STREQ(object->nextDynamicName(), "x");
  EXPECT_STREQ(object->nextDynamicName(), "y");
  EXPECT_EQ(object->nextDynamicName(), nullptr);
  EXPECT_STREQ(object->nextDynamicName(), "x");  // the walk starts over
  freeValue(value);
}

TEST(Objects, NamedClassWithDuplicateMemberNamesKeepsTheLastValueWithoutLeaking) {
  // Class "C" names member k twice: both values land in the first slot; the first is freed.
  Decoder decoder(Hex("0a 23 03 'C' 03 'k' 02 06 03 'a' 06 03 'b'"));
  AmfValue* value = decoder.read();
  GenericObject* object = AsObject(value);
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(object->classInfo()->className(), "C");
  EXPECT_STREQ(Text(object->sealedValue(0)), "b");
  // The second slot stays empty although the stream supplied two values, so positions in the
  // stream need not match filled slots.
  EXPECT_EQ(object->sealedValue(1), nullptr);
  freeValue(value);
}

TEST(Objects, ManySealedMembersAreFoundThroughTheIndex) {
  std::string bytes = "0a ";
  const int count = 40;
  // 40 members give 40 * 16 + 3 = 643, too large for one byte. It is written as 5 * 128 + 3, the
  // bytes 85 03.
  uint32_t header = (count << 4) | 3;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02x %02x ", 0x80 | (header >> 7), header & 0x7f);
  bytes += buf;
  bytes += "01 ";  // anonymous
  for (int i = 0; i < count; ++i) {
    // The length byte 07 fits names of exactly three characters, so a count above 100 would need
    // another header here.
    std::snprintf(buf, sizeof buf, "07 'm%02d' ", i);
    bytes += buf;
  }
  for (int i = 0; i < count; ++i) {
    // Values below 128 fit in one byte, which holds for 0 to 39.
    std::snprintf(buf, sizeof buf, "04 %02x ", i);
    bytes += buf;
  }
  Decoder decoder(Hex(bytes));
  AmfValue* value = decoder.read();
  GenericObject* object = AsObject(value);
  ASSERT_NE(object, nullptr) << static_cast<int>(decoder.error());
  for (int i = 0; i < count; ++i) {
    std::snprintf(buf, sizeof buf, "m%02d", i);
    ASSERT_NE(object->sealedMember(buf), nullptr);
    EXPECT_EQ(object->sealedMember(buf)->integer, i);
  }
  freeValue(value);
}

// A stream whose first value cannot be completed, with the error it must leave.
struct FailureCase {
  const char* name;
  const char* bytes;
  AmfReadError error;
};

class ObjectFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ObjectFailures, GiveNullAndTheErrorCode) {
  Decoder decoder(Hex(GetParam().bytes));
  bool ok;
  AmfValue* value = decoder.read(&ok);
  EXPECT_FALSE(ok);
  // The partly decoded object is not handed out, but the value around it still has to be freed.
  EXPECT_EQ(valueObject(value), nullptr);
  EXPECT_EQ(decoder.error(), GetParam().error);
  freeValue(value);
}

// References to something not yet seen give BadData: 05 asks for traits 1 while none exist. Input
// that ends early gives EndOfData: 33 announces three member names and one follows, and the int
// vector announces two elements but has three of the second one's four bytes.
INSTANTIATE_TEST_SUITE_P(
    Table,
    ObjectFailures,
    ::testing::Values(
        FailureCase{"ObjectReferenceAtStart", "0a 00", AmfReadError::BadData},
        FailureCase{"TraitsReferenceUnknown", "0a 05", AmfReadError::BadData},
        // Externalizable objects are refused rather than misread.
        FailureCase{"Externalizable", "0a 07 01", AmfReadError::BadData},
        FailureCase{"MemberNamesShort", "0a 33 01 03 'k'", AmfReadError::EndOfData},
        FailureCase{"MemberValueMissing", "0a 13 01 03 'k'", AmfReadError::EndOfData},
        FailureCase{"DynamicNameShort", "0a 0b 01 05 'x'", AmfReadError::EndOfData},
        FailureCase{"DynamicListUnterminated", "0a 0b 01 03 'x' 04 01", AmfReadError::EndOfData},
        FailureCase{"IntVectorShort", "0d 05 00 00 00 00 01 00 00 00", AmfReadError::EndOfData},
        FailureCase{"DictionaryShort", "11 05 00 04 01", AmfReadError::EndOfData},
        FailureCase{"DateShort", "08 01 00 00", AmfReadError::EndOfData},
        FailureCase{"XmlShort", "0b 09 'ab'", AmfReadError::EndOfData}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Objects, UnknownSealedMemberOfARegisteredClassCostsOneSkippedValue) {
  // A registered class "R" with one member "a"; the stream describes R with members a, zz.
  class Registered : public NativeClassInfo {
   public:
    // The instance keeps this object as its class info, so the class has to outlive it. The class
    // is declared before the decoder and is therefore destroyed after it.
    NativeObject* createInstance(NativeAmfContext*) override { return new GenericObject(this); }
    const char* className() const override { return "R"; }
    int32_t memberCount() const override { return 1; }
    const char* memberName(int32_t i) const override { return i == 0 ? "a" : nullptr; }
  } registered;
  // The header 2b describes two sealed members and a dynamic list. The value of zz, 04 02, has to
  // be read even though R has no place for it; otherwise those bytes would be taken for the next
  // member name.
  Decoder decoder(Hex("0a 2b 03 'R' 03 'a' 05 'zz' 04 01 04 02 03 'd' 04 03 01 04 09"));
  // Registration comes before the first read, because that read is what looks for the class named
  // in the stream.
  ASSERT_TRUE(decoder.context().classList->registerClass(&registered));
  AmfValue* value = decoder.read();
  GenericObject* object = AsObject(value);
  ASSERT_NE(object, nullptr) << static_cast<int>(decoder.error());
  EXPECT_EQ(object->classInfo(), &registered);
  EXPECT_EQ(object->sealedMember("a")->integer, 1);
  // The stream's dynamic member "d" is skipped: R keeps none. The next value is intact.
  EXPECT_EQ(object->dynamicCount(), 0);
  AmfValue* next = decoder.read();
  EXPECT_EQ(next->type, kMarkerInteger);
  EXPECT_EQ(next->integer, 9);
  freeValue(value);
  freeValue(next);
  decoder.finish();
}

TEST(Vectors, NumericVectors) {
  // The count is doubled plus one, so 05 means two elements, and the byte after it is the fixed
  // flag. The closing 0d 00 has the low bit clear and refers to object 0, the first vector.
  Decoder decoder(
      Hex("0d 05 00 00 00 00 01 ff ff ff ff  0e 03 01 ff ff ff ff  0f 03 00 3f f0 00 00 00 00 00 "
          "00  0d 00"));
  AmfValue* ints = decoder.read();
  AmfValue* uints = decoder.read();
  AmfValue* doubles = decoder.read();
  AmfValue* again = decoder.read();
  auto* i = dynamic_cast<AmfTypedArray<int>*>(ints->object);
  auto* u = dynamic_cast<AmfTypedArray<unsigned>*>(uints->object);
  auto* d = dynamic_cast<AmfTypedArray<double>*>(doubles->object);
  ASSERT_TRUE(i && u && d);
  EXPECT_EQ(i->length, 2u);
  EXPECT_EQ(i->element(0), 1);
  EXPECT_EQ(i->element(1), -1);
  EXPECT_FALSE(i->fixed);
  // The same four bytes ff are -1 in the int vector and 4294967295 here.
  EXPECT_EQ(u->element(0), 0xFFFFFFFFu);
  EXPECT_TRUE(u->fixed);
  EXPECT_EQ(d->element(0), 1.0);
  EXPECT_EQ(again->object, ints->object);  // back-reference 0
  EXPECT_EQ(i->highWater, 1u);
  // Indexes 5 and 99 both lie past the two elements and give the same address, so a write through
  // one is seen through the other.
  int& spare = i->element(5);
  EXPECT_EQ(&spare, &i->element(99));  // one spare element past the end
  // Four values are freed for three vectors, since again holds its own reference to the first.
  for (AmfValue* v : {ints, uints, doubles, again}) {
    freeValue(v);
  }
}

TEST(Vectors, BackReferenceUnderAnotherMarkerIsBadData) {
  // Object 0 exists but holds four-byte integers, while 0f asks for doubles, so the index alone is
  // not enough to accept a reference.
  Decoder decoder(Hex("0d 03 00 00 00 00 01  0f 00"));
  AmfValue* first = decoder.read();
  bool ok;
  AmfValue* second = decoder.read(&ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(decoder.error(), AmfReadError::BadData);
  freeValue(first);
  freeValue(second);
}

// A value without an object gives null, because dynamic_cast passes a null pointer through. Unlike
// AsObject, this does not look at the marker.
AmfDictionaryImpl* AsDictionary(AmfValue* value) {
  return dynamic_cast<AmfDictionaryImpl*>(valueObject(value));
}

TEST(Dictionaries, OneEntry) {
  Decoder decoder(Hex("11 03 00 04 01 06 03 'a'"));
  AmfValue* value = decoder.read();
  AmfDictionaryImpl* dictionary = AsDictionary(value);
  ASSERT_NE(dictionary, nullptr);
  EXPECT_EQ(dictionary->size(), 1u);
  EXPECT_FALSE(dictionary->weakKeys());
  // The key is a separate value on the stack, so the lookup must compare type and content, not
  // addresses. An integer owns nothing, so it needs no freeValue.
  AmfValue key;
  key.type = kMarkerInteger;
  key.integer = 1;
  AmfValue* found = nullptr;
  ASSERT_TRUE(dictionary->get(&key, &found));
  EXPECT_STREQ(Text(found), "a");
  freeValue(value);
}

// Both entries are announced and read, but an equal key replaces the value 10 (0a) with 20 (14).
// Undefined and null count as equal keys, and a string matches its own back-reference. Integer 1
// and double 1.0 stay separate because their types differ.
TEST(Dictionaries, EqualKeysKeepTheSecondValue) {
  struct Case {
    const char* name;
    const char* bytes;
    uint32_t size;
  } cases[] = {
      {"SameInteger", "11 05 01 04 01 04 0a 04 01 04 14", 1},
      {"UndefinedAndNull", "11 05 00 00 04 0a 01 04 14", 1},
      {"EqualStrings", "11 05 00 06 03 'k' 04 0a 06 00 04 14", 1},
      {"IntegerAndDouble", "11 05 00 04 01 04 0a 05 3f f0 00 00 00 00 00 00 04 14", 2},
  };
  for (const Case& c : cases) {
    Decoder decoder(Hex(c.bytes));
    AmfValue* value = decoder.read();
    AmfDictionaryImpl* dictionary = AsDictionary(value);
    ASSERT_NE(dictionary, nullptr) << c.name;
    EXPECT_EQ(dictionary->size(), c.size) << c.name;
    // With two entries the values are 10 and 20, so the check for 20 applies just to the merged
    // ones.
    if (c.size == 1) {
      dictionary->forEachEntry(
          [&](AmfValue*, AmfValue* v) { EXPECT_EQ(v->integer, 20) << c.name; });
    }
    freeValue(value);
  }
}

TEST(Dictionaries, SetRemoveContains) {
  AmfDictionaryImpl dictionary(0, true);
  AmfValue key;
  key.type = kMarkerInteger;
  key.integer = 7;
  AmfValue value;
  value.type = kMarkerTrue;
  dictionary.set(&key, &value);
  EXPECT_TRUE(dictionary.contains(&key));
  // Setting null keeps the key and stores an empty value. Taking the key out needs remove.
  dictionary.set(&key, nullptr);
  EXPECT_EQ(dictionary.size(), 1u);
  // Starting from a non-null pointer shows that get really writes the null. Its return value tells
  // a stored null from an absent key.
  AmfValue* found = &value;
  EXPECT_TRUE(dictionary.get(&key, &found));
  EXPECT_EQ(found, nullptr);
  dictionary.remove(&key);
  EXPECT_FALSE(dictionary.contains(&key));
  EXPECT_TRUE(dictionary.weakKeys());
}

TEST(DatesAndXml, DecodeAndReference) {
  // The date is object 0, the first XML 1 and the document 2. 08 00 therefore points to the date,
  // and 0b 02, shifted right by one, to object 1.
  Decoder decoder(Hex("08 01 42 70 00 00 00 00 00 00  0b 07 '<a>'  07 07 '<b>'  08 00  0b 02"));
  std::vector<AmfValue*> values;
  EXPECT_EQ(decoder.readAll(&values), 5u);
  auto* date = dynamic_cast<AmfDate*>(values[0]->object);
  auto* xml = dynamic_cast<AmfXML*>(values[1]->object);
  auto* document = dynamic_cast<AmfXML*>(values[2]->object);
  ASSERT_TRUE(date && xml && document);
  EXPECT_EQ(date->time, 1099511627776.0);
  EXPECT_STREQ(xml->text, "<a>");
  // Both XML markers produce the same class, and this flag records which one was read.
  EXPECT_FALSE(xml->document);
  EXPECT_TRUE(document->document);
  EXPECT_EQ(values[2]->type, kMarkerXmlDocument);
  EXPECT_EQ(values[3]->object, date);
  EXPECT_EQ(values[4]->object, xml);
  for (AmfValue* v : values) {
    freeValue(v);
  }
}

}  // namespace
