// Hash functions, growth points and replacement rules of the library's two table kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "amf/amf.h"
#include "tests/amf/amf_test_util.h"

namespace {

using namespace NativeAmf;

TEST(HashFunctions, GivenValues) {
  // Worked through: h is 0x61 after 'a', then (0x61 << 4) ^ 0x62 = 0x610 ^ 0x62 = 0x672.
  EXPECT_EQ(StringHash("ab"), 0x672u);
  EXPECT_EQ(StringHash(""), 0u);
  EXPECT_EQ(PointerHash(nullptr), 0x4B95F515u);
}

TEST(HashFunctions, StringHashTakesBytesAsSignedChars) {
  // 0xFF sign-extends to 0xFFFFFFFF; an unsigned reading would give 0xFF.
  EXPECT_EQ(StringHash("\xff"), 0xFFFFFFFFu);
  // h = (h >> 28) ^ (h << 4) ^ c, with the high nibble rotated in.
  EXPECT_EQ(StringHash("\xff"
                       "a"),
            (0xFFFFFFFFu >> 28) ^ (0xFFFFFFFFu << 4) ^ 0x61u);
}

// Values are hashed through their text, so the expected hashes are those of the printed forms.
// False and undefined share "0", which means equal hashes do not imply equal values.
TEST(HashFunctions, ValueHashes) {
  AmfValue integer;
  integer.type = kMarkerInteger;
  integer.integer = -12;
  EXPECT_EQ(hashValue(&integer), StringHash("-12"));
  AmfValue number;
  number.type = kMarkerDouble;
  number.number = 1.5;
  EXPECT_EQ(hashValue(&number), StringHash("1.500000"));
  number.number = 1e300;  // "%f" text is cut to 127 characters
  // 1e300 prints as 301 digits, a point and 6 decimals, 308 characters in all, so 400 holds it
  // uncut.
  char full[400];
  std::snprintf(full, sizeof full, "%f", 1e300);
  EXPECT_EQ(hashValue(&number), StringHash(std::string(full, 127).c_str()));
  AmfValue yes;
  yes.type = kMarkerTrue;
  AmfValue no;
  no.type = kMarkerFalse;
  AmfValue undefined;
  undefined.type = kMarkerUndefined;
  EXPECT_EQ(hashValue(&yes), StringHash("1"));
  EXPECT_EQ(hashValue(&no), StringHash("0"));
  EXPECT_EQ(hashValue(&undefined), StringHash("0"));
  EXPECT_EQ(hashValue(nullptr), 0u);
}

// The type counts before the number, so integer 1 differs from double 1.0, while undefined and
// null are treated as the same. Doubles follow the usual comparison: NaN differs from itself and
// 0.0 equals -0.0.
TEST(HashFunctions, ValueEquality) {
  AmfValue one;
  one.type = kMarkerInteger;
  one.integer = 1;
  AmfValue oneDouble;
  oneDouble.type = kMarkerDouble;
  oneDouble.number = 1.0;
  AmfValue undefined;
  undefined.type = kMarkerUndefined;
  AmfValue null;
  null.type = kMarkerNull;
  AmfValue nan;
  nan.type = kMarkerDouble;
  nan.number = std::nan("");
  AmfValue zero;
  zero.type = kMarkerDouble;
  zero.number = 0.0;
  AmfValue minusZero;
  minusZero.type = kMarkerDouble;
  minusZero.number = -0.0;
  // Two arrays give the same text at different addresses, so equality has to come from the
  // characters and not the pointers.
  char a1[] = "abc";
  char a2[] = "abc";
  AmfValue s1;
  s1.type = kMarkerString;
  s1.string = a1;
  AmfValue s2;
  s2.type = kMarkerString;
  s2.string = a2;

  EXPECT_FALSE(valuesEqual(&one, &oneDouble));
  EXPECT_TRUE(valuesEqual(&undefined, &null));
  EXPECT_FALSE(valuesEqual(&nan, &nan));
  EXPECT_TRUE(valuesEqual(&zero, &minusZero));
  EXPECT_TRUE(valuesEqual(&s1, &s2));
  EXPECT_TRUE(valuesEqual(nullptr, nullptr));
  EXPECT_FALSE(valuesEqual(&one, nullptr));
}

struct IntKeyOps {
  // Using the key itself as its hash makes the bucket predictable, which the collision test below
  // depends on.
  static uint32_t hash(const uintptr_t& key) { return static_cast<uint32_t>(key); }
  static bool equal(const uintptr_t& a, const uintptr_t& b) { return a == b; }
};

// The map grows when an insert finds as many entries as buckets: 128 entries still fit in 128
// buckets, and one more doubles them. The lookups afterwards show that rehashing lost no entry.
TEST(ChainedMapTest, GrowsToTwiceItsBucketsBeforeThe129thInsert) {
  ChainedMap<uintptr_t, int, IntKeyOps> map;
  EXPECT_EQ(map.bucketCount(), 128u);
  for (uintptr_t key = 0; key < 128; ++key) {
    ASSERT_TRUE(map.insert(key * 7, static_cast<int>(key)));
  }
  EXPECT_EQ(map.bucketCount(), 128u);
  ASSERT_TRUE(map.insert(9999, -1));
  EXPECT_EQ(map.bucketCount(), 256u);
  EXPECT_EQ(map.size(), 129u);
  for (uintptr_t key = 0; key < 128; ++key) {
    // find gives the address of the link that leads to the node, so both the address and the link
    // itself are checked before use.
    auto** link = map.find(key * 7);
    ASSERT_NE(link, nullptr);
    ASSERT_NE(*link, nullptr) << key;
    EXPECT_EQ((*link)->value, static_cast<int>(key));
  }
}

// Key 133 shares bucket 5 with key 5 (133 - 128). Inserting 5 again changes its value in place, so
// it stays ahead of 133 in the chain and the size stays 2.
TEST(ChainedMapTest, ReinsertKeepsKeyTakesValueAndAppendsAtChainEnd) {
  ChainedMap<uintptr_t, int, IntKeyOps> map;
  ASSERT_TRUE(map.insert(5, 1));
  ASSERT_TRUE(map.insert(5 + 128, 2));  // same bucket, appended after the first
  ASSERT_TRUE(map.insert(5, 3));
  EXPECT_EQ(map.size(), 2u);
  std::vector<std::pair<uintptr_t, int>> order;
  map.forEach([&](auto& node) { order.emplace_back(node.key, node.value); });
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], std::make_pair(uintptr_t{5}, 3));
  EXPECT_EQ(order[1], std::make_pair(uintptr_t{133}, 2));
}

// Growth comes once the count reaches half the buckets in whole numbers, 15 / 2 = 7: six entries
// leave 15 buckets and the seventh makes 30. The keys are literals, so this table must not have
// kOwnsKeys.
TEST(HashTableTest, VarHashTableOf15GrowsTo30WithItsSeventhEntry) {
  VarHashTable table(15, VarHashTable::kCaseSensitive);
  const char* keys[] = {"a", "b", "c", "d", "e", "f", "g"};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(table.insert(reinterpret_cast<Word>(keys[i]), static_cast<Word>(i)));
    EXPECT_EQ(table.bucketCount(), 15);
  }
  ASSERT_TRUE(table.insert(reinterpret_cast<Word>(keys[6]), 6));
  EXPECT_EQ(table.bucketCount(), 30);
  for (int i = 0; i < 7; ++i) {
    // 99 is none of the stored values, so a find that left its output untouched would show.
    Word value = 99;
    EXPECT_TRUE(table.find(reinterpret_cast<Word>(keys[i]), &value));
    EXPECT_EQ(value, static_cast<Word>(i));
  }
}

// Keys an owning VarHashTable frees with delete[].
char* Owned(const char* text) {
  // Must be new[] to match the table's delete[], with one more byte for the terminator.
  char* key = new char[std::strlen(text) + 1];
  std::strcpy(key, text);
  return key;
}

TEST(HashTableTest, CaseInsensitiveTableReplacesAndFreesTheOldKey) {
  // Owned keys: the replaced key is freed (the sanitizer build would see a leak otherwise).
  VarHashTable table(15, VarHashTable::kOwnsKeys);
  ASSERT_TRUE(table.insert(reinterpret_cast<Word>(Owned("ITEM")), 1));
  ASSERT_TRUE(table.insert(reinterpret_cast<Word>(Owned("Item")), 2));
  EXPECT_EQ(table.count(), 1);
  Word value = 0;
  EXPECT_TRUE(table.find(reinterpret_cast<Word>("item"), &value));
  EXPECT_EQ(value, 2u);
}

// The hash ignores case even in a case-sensitive table, so both spellings land in the same bucket
// and only the key comparison tells them apart. A spelling never inserted, such as "item", is not
// found.
TEST(HashTableTest, CaseSensitiveTableKeepsBothInOneChain) {
  VarHashTable table(15, VarHashTable::kCaseSensitive);
  EXPECT_EQ(table.hashKey(reinterpret_cast<Word>("ITEM")),
            table.hashKey(reinterpret_cast<Word>("Item")));
  ASSERT_TRUE(table.insert(reinterpret_cast<Word>("ITEM"), 1));
  ASSERT_TRUE(table.insert(reinterpret_cast<Word>("Item"), 2));
  EXPECT_EQ(table.count(), 2);
  Word value = 0;
  EXPECT_TRUE(table.find(reinterpret_cast<Word>("ITEM"), &value));
  EXPECT_EQ(value, 1u);
  EXPECT_TRUE(table.find(reinterpret_cast<Word>("Item"), &value));
  EXPECT_EQ(value, 2u);
  EXPECT_FALSE(table.find(reinterpret_cast<Word>("item"), &value));
}

// The base table treats a key as a plain number, so small integers can be used without pointing at
// any text.
TEST(HashTableTest, BaseTableHashesTheKeyWord) {
  HashTable table(4);
  EXPECT_EQ(table.hashKey(0x12345), 0x12345u);
  ASSERT_TRUE(table.insert(1, 10));
  EXPECT_EQ(table.bucketCount(), 4);
  ASSERT_TRUE(table.insert(2, 20));  // count 2 >= 4 / 2
  EXPECT_EQ(table.bucketCount(), 8);
  // A table without buckets has nowhere to chain an entry, and doubling zero would not help, so
  // insert and find both report failure.
  HashTable none(0);
  EXPECT_FALSE(none.insert(1, 1));
  Word out;
  EXPECT_FALSE(none.find(1, &out));
}

}  // namespace
