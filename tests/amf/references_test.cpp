// Reference lookups and tables: numbering, ownership, growth and the array variants.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;

// Each destruction adds one to an int owned by the test. That int is reached through a raw
// pointer, so it must outlive every instance.
class Counted : public RCObj {
 public:
  explicit Counted(int* deaths) : deaths_(deaths) {}
  ~Counted() override { ++*deaths_; }

 private:
  int* deaths_;
};

TEST(ReferenceLookupTest, RegistrationCountsLiveInGroupLink) {
  int deaths = 0;
  auto* object = new Counted(&deaths);
  {
    ReferenceLookup lookup;
    lookup.addObject(object);
    EXPECT_EQ(object->refCount, 1);
    // The link holds twice the number of registrations plus one: 3 after one, 5 after two. Every
    // registration also takes its own reference and its own index, which is why index 1 gives the
    // same object again.
    EXPECT_EQ(object->groupLink, 3u);
    lookup.addObject(object);
    EXPECT_EQ(object->refCount, 2);
    EXPECT_EQ(object->groupLink, 5u);
    EXPECT_EQ(registrations(object), 2);
    EXPECT_EQ(lookup.getObject(1), object);
    EXPECT_EQ(lookup.getObject(2), nullptr);
  }
  EXPECT_EQ(deaths, 1);
}

TEST(ReferenceLookupTest, StringsAreCopiedInAndSharedOut) {
  ReferenceLookup lookup;
  char bytes[] = {'a', 'b', 'c', 'd'};
  // The length bounds the copy, since the source has no terminator: three of the four bytes go in
  // and 'd' stays out.
  lookup.addString(bytes, 3);
  lookup.addString("xyz");
  lookup.addString(static_cast<const char*>(nullptr));
  char* first = lookup.getString(0);
  EXPECT_STREQ(first, "abc");
  char* again = lookup.getString(0);
  EXPECT_EQ(first, again);  // one string, two holders
  // Each getString hands out a hold that the caller gives back with freeText, so this drops one of
  // two and the text stays readable through the other.
  freeText(first);
  EXPECT_STREQ(again, "abc");
  freeText(again);
  char* held = lookup.getString(0);
  EXPECT_NE(held, bytes);  // the lookup keeps its own copy of what it was given
  freeText(held);
  char* second = lookup.getString(1);
  EXPECT_STREQ(second, "xyz");
  freeText(second);
  EXPECT_EQ(lookup.getString(2), nullptr);  // a null entry
  EXPECT_EQ(lookup.getString(3), nullptr);  // out of range
}

TEST(ReferenceLookupTest, ArraysGrowByHalf) {
  PointerArray<int> array;
  int item = 0;
  std::vector<size_t> capacities;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(array.push(&item));
    if (capacities.empty() || capacities.back() != array.capacity()) {
      capacities.push_back(array.capacity());
    }
  }
  // From 4 on, each capacity is the one before plus its half, rounded down: 9 + 4 = 13, 13 + 6 =
  // 19, 28 + 14 = 42. The step from 2 to 4 is larger than a half. The list ends at 42 because the
  // 40 items fit in it.
  EXPECT_EQ(capacities, (std::vector<size_t>{2, 4, 6, 9, 13, 19, 28, 42}));
}

TEST(ReferenceLookupTest, MarkAndRollback) {
  // Declared before the lookup, so destroyed after it: the lookup still owns `kept` at the end of
  // the test, and its destructor writes here.
  int deaths = 0;
  ReferenceLookup lookup;
  lookup.addString("kept");
  auto* kept = new Counted(&deaths);
  lookup.addObject(kept);
  size_t before = lookup.memoryUsed();
  lookup.mark();
  lookup.rollback();  // nothing added: nothing changes
  EXPECT_EQ(lookup.memoryUsed(), before);
  EXPECT_EQ(lookup.objectCount(), 1u);
  lookup.mark();
  lookup.addString("dropped");
  // The lookup is the only owner, so rollback destroys this object and deaths becomes 1, while
  // `kept`, added before the mark, survives.
  lookup.addObject(new Counted(&deaths));
  lookup.addTraits(new GenericObjectClassInfo(copyText("C"), 0, false));
  lookup.rollback();
  EXPECT_EQ(deaths, 1);
  EXPECT_EQ(lookup.stringCount(), 1u);
  EXPECT_EQ(lookup.objectCount(), 1u);
  EXPECT_EQ(lookup.traitsCount(), 0u);
  EXPECT_EQ(lookup.getObject(0), kept);
}

TEST(ReferenceLookupTest, MemoryUsedCountsFourBytesAnEntry) {
  ReferenceLookup lookup;
  EXPECT_EQ(lookup.memoryUsed(), sizeof(ReferenceLookup));
  lookup.addString("a");
  lookup.addString("b");
  EXPECT_EQ(lookup.memoryUsed(), sizeof(ReferenceLookup) + 8);
}

TEST(ReferenceTableTest, FreshTableReportsThreeMapsOf128Buckets) {
  ReferenceTable table;
  // Three maps of 128 buckets make 384, counted at four bytes each: 1536 on top of the table
  // itself.
  EXPECT_EQ(table.memoryUsed(), 4u * 384 + sizeof(ReferenceTable));
}

TEST(ReferenceTableTest, NumbersEachKindSeparately) {
  ReferenceTable table;
  int deaths = 0;
  Counted object(&deaths);
  GenericObjectClassInfo traits(copyText("T"), 0, false);
  EXPECT_EQ(table.findString("a"), -1);
  table.addString("a");
  // Uses up id 1 without storing a string, so "b" gets 2 and the later re-adding of "a" gets 3.
  table.skipStringId();
  table.addString("b", 1);
  EXPECT_EQ(table.findString("a"), 0);
  EXPECT_EQ(table.findString("b"), 2);
  table.addString("a");  // present: its id is replaced
  EXPECT_EQ(table.findString("a"), 3);
  table.addObject(&object);
  table.addTraits(&traits);
  EXPECT_EQ(table.findObject(&object), 0);
  EXPECT_EQ(table.findTraits(&traits), 0);
  EXPECT_EQ(object.refCount, 0);  // the table holds no reference
  table.clearAll();
  EXPECT_EQ(table.findString("a"), -1);
  EXPECT_EQ(table.findObject(&object), -1);
  // Clearing also restarts the numbering: without that, "z" would get 4.
  table.addString("z");
  EXPECT_EQ(table.findString("z"), 0);
}

TEST(ArrayRefTableTest, FindStringAddsWhatItLacksAndKeepsIdsEqualToLookupIndices) {
  AmfArrayRefLookup lookup;
  {
    AmfArrayRefTable table(&lookup);
    // Unlike ReferenceTable, a miss here does not return -1: the string is entered in table and
    // lookup together and its new index comes back.
    EXPECT_EQ(table.findString("abc"), 0);
    char* copy = lookup.getString(0);
    EXPECT_STREQ(copy, "abc");
    freeText(copy);
    EXPECT_EQ(table.findString("abc"), 0);
    EXPECT_EQ(table.findString("def"), 1);
    EXPECT_EQ(lookup.stringCount(), 2u);
  }
}

TEST(ArrayRefTableTest, ObjectsAreRetainedByTableAndLookupAndReleasedByBoth) {
  int deaths = 0;
  auto* object = new Counted(&deaths);
  // Without this reference the object would die with the lookup, and the refCount check after the
  // scope would read freed memory.
  retain(object);  // the test's own reference
  {
    AmfArrayRefLookup lookup;
    {
      AmfArrayRefTable table(&lookup);
      EXPECT_EQ(table.findObject(object), 0);
      EXPECT_EQ(table.findObject(object), 0);
      // One reference each for the test, the lookup and the table. The second findObject found the
      // entry and took no further one.
      EXPECT_EQ(object->refCount, 3);
      EXPECT_EQ(object->groupLink, 0u);  // registration count untouched
      EXPECT_EQ(lookup.getObject(0), object);
    }
    EXPECT_EQ(object->refCount, 2);
  }
  EXPECT_EQ(object->refCount, 1);
  release(object);
  EXPECT_EQ(deaths, 1);
}

}  // namespace
