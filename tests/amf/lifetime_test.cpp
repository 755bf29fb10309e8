// Reference counting and cycle groups, instrumented: every decoded object, cycles through
// objects, arrays, dictionaries and vectors included, is destroyed exactly once, and not before
// the last outside reference goes.
#include <gtest/gtest.h>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;
using amf_test::Decoder;
using amf_test::Hex;
using amf_test::LifetimeTracker;

TEST(Lifetime, SingleObjectCounts) {
  LifetimeTracker tracker;
  Decoder decoder(Hex("0a 0b 01 01"));
  AmfValue* value = decoder.read();
  RCObj* object = value->object;
  EXPECT_EQ(object->refCount, 2);    // the lookup's and the value's
  EXPECT_EQ(object->groupLink, 3u);  // registered once, in no group
  freeValue(value);
  EXPECT_EQ(object->refCount, 1);
  EXPECT_TRUE(tracker.isAlive(object));
  decoder.lookup().clearObjects();
  EXPECT_FALSE(tracker.isAlive(object));
  EXPECT_EQ(tracker.faults(), 0u);
}

TEST(Lifetime, SelfReferenceFormsAGroupOfOne) {
  LifetimeTracker tracker;
  Decoder decoder(Hex("0a 0b 01 03 'n' 0a 00 01"));
  AmfValue* value = decoder.read();
  ASSERT_EQ(decoder.error(), AmfReadError::None);
  CycleGroup* group = groupOf(value->object);
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->members.size(), 1u);
  EXPECT_EQ(group->count, 2);  // sealed at 1 (the registration), plus the value's reference
  freeValue(value);
  EXPECT_EQ(group->count, 1);
  decoder.finish();
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

TEST(Lifetime, TwoObjectCycleSharesOneGroup) {
  LifetimeTracker tracker;
  // A { b: B { a: A } }
  Decoder decoder(Hex("0a 0b 01 03 'b' 0a 01 03 'a' 0a 00 01 01"));
  AmfValue* value = decoder.read();
  ASSERT_EQ(decoder.error(), AmfReadError::None);
  auto* a = dynamic_cast<GenericObject*>(value->object);
  RCObj* b = a->dynamicValue(0)->object;
  ASSERT_NE(groupOf(a), nullptr);
  EXPECT_EQ(groupOf(a), groupOf(b));
  EXPECT_EQ(groupOf(a)->count, 3);  // two registrations, plus the value
  freeValue(value);
  decoder.finish();
  EXPECT_FALSE(tracker.isAlive(a));
  EXPECT_FALSE(tracker.isAlive(b));
  EXPECT_EQ(tracker.faults(), 0u);
}

struct LifetimeCase {
  const char* name;
  const char* bytes;
};

class LifetimeTable : public ::testing::TestWithParam<LifetimeCase> {};

// Frees everything in both orders: values first, then the lookup; and the lookup first, values
// after, checking in between that the values' objects are still alive.
TEST_P(LifetimeTable, ValuesFirst) {
  LifetimeTracker tracker;
  {
    Decoder decoder(Hex(GetParam().bytes));
    std::vector<AmfValue*> values;
    decoder.readAll(&values);
    for (AmfValue* v : values) {
      freeValue(v);
    }
  }
  EXPECT_GT(tracker.createdCount(), 0u);
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

TEST_P(LifetimeTable, LookupFirst) {
  LifetimeTracker tracker;
  std::vector<AmfValue*> values;
  {
    Decoder decoder(Hex(GetParam().bytes));
    decoder.readAll(&values);
  }
  for (AmfValue* v : values) {
    if (RCObj* object = valueObject(v)) {
      EXPECT_TRUE(tracker.isAlive(object));
    }
  }
  for (AmfValue* v : values) {
    freeValue(v);
  }
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

// An outside copy of an inner value keeps its whole group alive after everything else is gone.
TEST_P(LifetimeTable, InnerCopyOutlivesEverything) {
  LifetimeTracker tracker;
  AmfValue* inner = nullptr;
  {
    Decoder decoder(Hex(GetParam().bytes));
    std::vector<AmfValue*> values;
    decoder.readAll(&values);
    for (AmfValue* v : values) {
      auto* object = dynamic_cast<GenericObject*>(valueObject(v));
      if (inner == nullptr && object != nullptr && object->dynamicCount() > 0 &&
          valueObject(object->dynamicValue(0)) != nullptr) {
        inner = newValue();
        copyValue(inner, object->dynamicValue(0));
      }
      freeValue(v);
    }
  }
  if (inner != nullptr) {
    EXPECT_TRUE(tracker.isAlive(inner->object));
    freeValue(inner);
  }
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs,
    LifetimeTable,
    ::testing::Values(
        LifetimeCase{"PlainObject", "0a 0b 01 01"},
        LifetimeCase{"SelfObject", "0a 0b 01 03 'n' 0a 00 01"},
        LifetimeCase{"TwoObjectCycle", "0a 0b 01 03 'b' 0a 01 03 'a' 0a 00 01 01"},
        LifetimeCase{"ArraySelf", "09 03 01 09 00"},
        LifetimeCase{"ArrayObjectCycle", "09 03 01 0a 0b 01 03 'p' 09 00 01"},
        LifetimeCase{"DictionarySelfKeyAndValue", "11 03 00 11 00 11 00"},
        LifetimeCase{"ObjectVectorSelf", "10 03 00 01 10 00"},
        LifetimeCase{"ObjectArrayDictionaryCycle",
                     "0a 0b 01 03 'a' 09 03 01 11 03 00 04 01 0a 00 01"},
        // D is not on the cycle but holds C, a member, by back-reference: D must go with the
        // group, or its destructor would release C after the group freed it.
        LifetimeCase{"NonMemberHoldingMember",
                     "0a 0b 01 03 'a' 0a 01 03 'c' 0a 01 03 'x' 0a 02 01 01 03 'd' 0a 01 03 'y' "
                     "0a 04 01 01"},
        LifetimeCase{"CycleReferencedByLaterValue",
                     "0a 0b 01 03 'n' 0a 00 01 0a 0b 01 03 'm' 0a 00 01"},
        LifetimeCase{"TruncatedInsideCycle", "0a 0b 01 03 'n' 0a 00 03 'm' 04"},
        LifetimeCase{"SharedPlainChildren",
                     "0a 0b 01 03 'a' 08 01 00 00 00 00 00 00 00 00 03 'b' 08 02 03 'c' 0c 03 ff "
                     "03 'x' 0b 03 'y' 01"},
        LifetimeCase{"VectorsAndArrays",
                     "09 07 01 0d 03 00 00 00 00 07 10 03 00 01 09 00 0f 03 00 00 00 00 00 00 00 "
                     "00 00"},
        LifetimeCase{"DictionaryKeysAreObjects", "11 05 00 0a 0b 01 01 04 01 0a 02 04 02"},
        LifetimeCase{"FailedDictionaryInCycle", "0a 0b 01 03 'd' 11 05 00 0a 00 04 01"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Lifetime, ReleasingAGroupMemberDuringTeardownDoesNothing) {
  LifetimeTracker tracker;
  Decoder decoder(Hex("0a 0b 01 03 'b' 0a 01 03 'a' 0a 00 01 01"));
  AmfValue* value = decoder.read();
  CycleGroup* group = groupOf(value->object);
  ASSERT_NE(group, nullptr);
  freeValue(value);
  // The group's count reaches 0 inside clearObjects; each member's destructor releases the
  // other member, which must not count.
  decoder.lookup().clearObjects();
  EXPECT_EQ(tracker.alive(), 0u);
  EXPECT_EQ(tracker.faults(), 0u);
  EXPECT_EQ(tracker.destroyedCount(), tracker.createdCount());
}

}  // namespace
