/*
 * Provides the string and pointer hashes and a chained table that doubles its buckets as it fills.
 * Insertion, lookup and growth reach hashing, comparison and node handling through virtual
 * methods, so VarHashTable turns the word table into a string-keyed one by overriding three of
 * them. Entries leave through onRemove, on replacement as well as on clearing, which is where
 * owned keys are freed.
 */
#include "amf/hash_tables.h"

#include <cstring>

namespace NativeAmf {

uint32_t StringHash(const char* text) {
  uint32_t h = 0;
  if (text == nullptr) {
    return h;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    auto c = static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*p)));
    // The two shifts together rotate h left by 4 bits, so early characters are not shifted out.
    // For "ab", h is 0x61 after the first byte and 0x610 ^ 0x62 = 0x672 after the second.
    h = (h >> 28) ^ (h << 4) ^ c;
  }
  return h;
}

uint32_t PointerHash(const void* pointer) {
  auto value = static_cast<uint32_t>(reinterpret_cast<std::uintptr_t>(pointer));
  uint32_t h = 0x811C9DC5u;
  for (int i = 0; i < 4; ++i) {
    auto byte = static_cast<signed char>(static_cast<uint8_t>(value >> (8 * i)));
    h = (h ^ static_cast<uint32_t>(static_cast<int32_t>(byte))) * 0x01000193u;
  }
  return h;
}

HashTable::HashTable(int32_t bucketCount) {
  if (bucketCount < 1) {
    return;
  }
  // During construction a virtual call reaches the base version, so a derived allocBuckets is not
  // used for this first array.
  buckets_ = allocBuckets(bucketCount);
  if (buckets_ != nullptr) {
    bucketCount_ = bucketCount;
  }
}

HashTable::~HashTable() {
  clear();
  if (buckets_ != nullptr) {
    freeBuckets(buckets_);
  }
}

HashTable::Node* HashTable::newNode() {
  return new (std::nothrow) Node{};
}

void HashTable::freeNode(Node* node) {
  delete node;
}

HashTable::Node** HashTable::allocBuckets(int32_t count) {
  return new (std::nothrow) Node*[static_cast<size_t>(count)]();
}

void HashTable::freeBuckets(Node** buckets) {
  delete[] buckets;
}

uint32_t HashTable::hashKey(Word key) const {
  return static_cast<uint32_t>(key);
}

bool HashTable::keysEqual(Word a, Word b) const {
  return a == b;
}

void HashTable::onRemove(Word, Word) {}

bool HashTable::insert(Word key, Word value) {
  if (buckets_ == nullptr) {
    return false;
  }
  uint32_t index = hashKey(key) % static_cast<uint32_t>(bucketCount_);
  for (Node* node = buckets_[index]; node != nullptr; node = node->next) {
    if (keysEqual(node->key, key)) {
      // The old pair is handed over before it is overwritten, and the new key replaces the old one
      // because onRemove may free it. With owned keys, the key passed in must therefore be a
      // separate allocation from the stored one.
      onRemove(node->key, node->value);
      node->key = key;
      node->value = value;
      return true;
    }
  }
  Node* node = newNode();
  if (node == nullptr) {
    return false;
  }
  node->key = key;
  node->value = value;
  node->next = buckets_[index];
  buckets_[index] = node;
  ++count_;
  // With 8 buckets the fourth entry triggers growth to 16. If growing fails, the entry stays
  // stored and chains just get longer.
  if (count_ >= bucketCount_ / 2) {
    grow();
  }
  return true;
}

bool HashTable::find(Word key, Word* out) const {
  if (buckets_ == nullptr) {
    return false;
  }
  uint32_t index = hashKey(key) % static_cast<uint32_t>(bucketCount_);
  for (Node* node = buckets_[index]; node != nullptr; node = node->next) {
    if (keysEqual(node->key, key)) {
      if (out != nullptr) {
        *out = node->value;
      }
      return true;
    }
  }
  return false;
}

void HashTable::clear() {
  if (buckets_ == nullptr) {
    return;
  }
  for (int32_t i = 0; i < bucketCount_; ++i) {
    while (buckets_[i] != nullptr) {
      Node* node = buckets_[i];
      buckets_[i] = node->next;
      onRemove(node->key, node->value);
      freeNode(node);
    }
  }
  count_ = 0;
}

void HashTable::grow() {
  int64_t wanted = int64_t{bucketCount_} * 2;
  if (wanted > INT32_MAX) {
    return;
  }
  auto newCount = static_cast<int32_t>(wanted);
  Node** fresh = allocBuckets(newCount);
  if (fresh == nullptr) {
    return;
  }
  for (int32_t i = 0; i < newCount; ++i) {
    fresh[i] = nullptr;
  }
  for (int32_t i = 0; i < bucketCount_; ++i) {
    Node* node = buckets_[i];
    while (node != nullptr) {
      Node* next = node->next;
      // The bucket depends on the count, so each node is placed anew: hash 11 sits in bucket 3 of
      // 8 but in bucket 11 of 16. Pushing at the head reverses the order of nodes that stay
      // together.
      uint32_t index = hashKey(node->key) % static_cast<uint32_t>(newCount);
      node->next = fresh[index];
      fresh[index] = node;
      node = next;
    }
  }
  freeBuckets(buckets_);
  buckets_ = fresh;
  bucketCount_ = newCount;
}

namespace {

char ToUpperAscii(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

char ToLowerAscii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

VarHashTable::VarHashTable(int32_t bucketCount, uint8_t flags)
    : HashTable(bucketCount), flags_(flags) {}

VarHashTable::~VarHashTable() {
  // The base destructor would only see its own onRemove; keys must be freed by ours.
  clear();
}

uint32_t VarHashTable::hashKey(Word key) const {
  const char* text = reinterpret_cast<const char*>(key);
  uint32_t h = 0;
  if (text == nullptr) {
    return h;
  }
  for (const char* p = text; *p != '\0'; ++p) {
    // Folding case here puts "Key" and "KEY" in one bucket, where keysEqual decides by the flags.
    // Bytes are taken as unsigned, unlike in StringHash, so the two hashes are not
    // interchangeable.
    h = (h << 4) ^ (h >> 28) ^ static_cast<uint8_t>(ToUpperAscii(*p));
  }
  return h;
}

bool VarHashTable::keysEqual(Word a, Word b) const {
  const char* left = reinterpret_cast<const char*>(a);
  const char* right = reinterpret_cast<const char*>(b);
  // A null key matches nothing, not even another null, so find misses it and each insert of one
  // adds an entry.
  if (left == nullptr || right == nullptr) {
    return false;
  }
  if ((flags_ & kCaseSensitive) != 0) {
    return std::strcmp(left, right) == 0;
  }
  for (;; ++left, ++right) {
    if (ToLowerAscii(*left) != ToLowerAscii(*right)) {
      return false;
    }
    if (*left == '\0') {
      return true;
    }
  }
}

void VarHashTable::onRemove(Word key, Word) {
  if ((flags_ & kOwnsKeys) != 0) {
    // Owned keys must come from new char[]; a string from allocText starts behind its header and
    // cannot be freed this way.
    delete[] reinterpret_cast<char*>(key);
  }
}

}  // namespace NativeAmf
