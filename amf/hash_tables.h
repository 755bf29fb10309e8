// Hash tables of the AMF3 library: ChainedMap (encoding-side tables and dictionaries) and
// HashTable/VarHashTable (class registry). Their hash functions and growth points are part of
// the library's observable behaviour: they fix entry numbering and dictionary order.
#pragma once

#include <cstdint>
#include <new>

namespace NativeAmf {

// One machine word, the unit that HashTable keys and values are stored in.
using Word = std::uintptr_t;

// Hash of the encoding side's string keys: h = (h >> 28) ^ (h << 4) ^ c, each byte taken as a
// signed char. A null text hashes like the empty one (0).
uint32_t StringHash(const char* text);

// 32-bit FNV-1a over the low four bytes of the pointer value, lowest byte first, each byte
// sign-extended before the XOR. Only the low half of a 64-bit pointer is hashed so that hash
// values (and with them bucket order) stay those of the 32-bit layout the format was built for.
uint32_t PointerHash(const void* pointer);

// Chained map with no virtual operations. The user owns keys and values; the map owns its nodes
// and bucket array. KeyOps provides `static uint32_t hash(const Key&)` and
// `static bool equal(const Key&, const Key&)`.
//
// The bucket array is allocated on the first insert rather than at construction: every array a
// stream announces carries a reference table of three maps, and 128 empty buckets each would
// make a three-byte empty array cost kilobytes. Bucket count and growth points are unchanged.
template <typename Key, typename Value, typename KeyOps>
class ChainedMap {
 public:
  struct Node {
    Key key;
    Value value;
    Node* next;
  };
  static constexpr uint32_t kInitialBuckets = 128;

  ChainedMap() = default;
  // A map whose order nobody observes (the tables of an array) may start smaller.
  explicit ChainedMap(uint32_t initialBuckets) : bucketCount_(initialBuckets) {}
  ChainedMap(const ChainedMap&) = delete;
  ChainedMap& operator=(const ChainedMap&) = delete;
  ~ChainedMap() {
    clear();
    delete[] buckets_;
  }

  // The slot holding the node whose key equals `key`, or the empty slot at the end of its chain.
  // Null when the map has no buckets (nothing was ever stored).
  Node** find(const Key& key) const {
    if (buckets_ == nullptr) {
      return nullptr;
    }
    Node** link = &buckets_[KeyOps::hash(key) % bucketCount_];
    while (*link != nullptr && !KeyOps::equal((*link)->key, key)) {
      link = &(*link)->next;
    }
    return link;
  }

  // Stores value under key. A present key keeps its stored key object and takes the new value.
  // Returns false when no node or bucket array could be allocated.
  [[nodiscard]] bool insert(const Key& key, const Value& value) {
    if (!ensureBuckets()) {
      return false;
    }
    if (count_ + 1 > bucketCount_) {
      grow();
    }
    Node** link = find(key);
    if (*link != nullptr) {
      (*link)->value = value;
      return true;
    }
    Node* node = new (std::nothrow) Node{key, value, nullptr};
    if (node == nullptr) {
      return false;
    }
    *link = node;
    ++count_;
    return true;
  }

  // Removes the node in `link` (from find) and hands it to the caller, who frees it with
  // freeNode after dealing with its key and value.
  Node* unlink(Node** link) {
    Node* node = *link;
    *link = node->next;
    node->next = nullptr;
    --count_;
    return node;
  }
  static void freeNode(Node* node) { delete node; }

  // Frees all nodes; the bucket count is kept.
  void clear() {
    if (buckets_ == nullptr) {
      return;
    }
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      Node* node = buckets_[i];
      buckets_[i] = nullptr;
      while (node != nullptr) {
        Node* next = node->next;
        delete node;
        node = next;
      }
    }
    count_ = 0;
  }

  // Calls fn(Node&) for every node in map order: bucket by bucket, each chain from its head.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    if (buckets_ == nullptr) {
      return;
    }
    for (uint32_t i = 0; i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node != nullptr;) {
        Node* next = node->next;
        fn(*node);
        node = next;
      }
    }
  }

  uint32_t size() const { return count_; }
  uint32_t bucketCount() const { return bucketCount_; }
  // Bytes the map has allocated: its bucket array (once made) and its nodes.
  uint64_t allocatedBytes() const {
    uint64_t buckets = buckets_ != nullptr ? uint64_t{bucketCount_} * sizeof(Node*) : 0;
    return buckets + uint64_t{count_} * sizeof(Node);
  }

 private:
  bool ensureBuckets() {
    if (buckets_ != nullptr) {
      return true;
    }
    if (bucketCount_ == 0) {
      bucketCount_ = 2;
    }
    buckets_ = new (std::nothrow) Node*[bucketCount_]();
    if (buckets_ == nullptr) {
      bucketCount_ = 0;
      return false;
    }
    return true;
  }

  void grow() {
    uint32_t newCount = bucketCount_ == 0 ? 2 : bucketCount_ * 2;
    Node** fresh = new (std::nothrow) Node*[newCount]();
    if (fresh == nullptr) {
      return;
    }
    Node** old = buckets_;
    uint32_t oldCount = bucketCount_;
    buckets_ = fresh;
    bucketCount_ = newCount;
    for (uint32_t i = 0; i < oldCount; ++i) {
      Node* node = old[i];
      while (node != nullptr) {
        Node* next = node->next;
        node->next = nullptr;
        Node** link = &buckets_[KeyOps::hash(node->key) % bucketCount_];
        while (*link != nullptr) {
          link = &(*link)->next;
        }
        *link = node;
        node = next;
      }
    }
    delete[] old;
  }

  Node** buckets_ = nullptr;
  uint32_t count_ = 0;
  uint32_t bucketCount_ = kInitialBuckets;
};

// Chained table whose node handling, hashing and comparison are virtual (slot order fixed).
// Keys and values are words; the base compares and hashes the key word itself.
class HashTable {
 public:
  struct Node {
    Node* next;
    Word key;
    Word value;
  };

  // Allocates `bucketCount` empty buckets; on failure (or a count below 1) the table has no
  // bucket array and refuses every insert.
  explicit HashTable(int32_t bucketCount);
  HashTable(const HashTable&) = delete;
  HashTable& operator=(const HashTable&) = delete;

  virtual ~HashTable();                          // slot 0: clear, then freeBuckets
  virtual Node* newNode();                       // slot 1
  virtual void freeNode(Node* node);             // slot 2
  virtual Node** allocBuckets(int32_t count);    // slot 3
  virtual void freeBuckets(Node** buckets);      // slot 4
  virtual uint32_t hashKey(Word key) const;      // slot 5
  virtual bool keysEqual(Word a, Word b) const;  // slot 6
  virtual void onRemove(Word key, Word value);   // slot 7

  // Replaces the entry of an equal key (after onRemove of the old pair) or adds one; grows when
  // the count reaches half the bucket count. False when there is no bucket array or no node.
  [[nodiscard]] bool insert(Word key, Word value);
  [[nodiscard]] bool find(Word key, Word* out) const;
  void clear();

  int32_t count() const { return count_; }
  int32_t bucketCount() const { return bucketCount_; }

  // Calls fn(key, value) for every entry, bucket by bucket.
  template <typename Fn>
  void forEach(Fn&& fn) const {
    for (int32_t i = 0; buckets_ != nullptr && i < bucketCount_; ++i) {
      for (Node* node = buckets_[i]; node != nullptr; node = node->next) {
        fn(node->key, node->value);
      }
    }
  }

 private:
  void grow();

  Node** buckets_ = nullptr;
  int32_t count_ = 0;
  int32_t bucketCount_ = 0;
};

// HashTable keyed by NUL-terminated strings. The hash folds ASCII case whatever the flags, so both
// comparison modes find their keys.
class VarHashTable : public HashTable {
 public:
  static constexpr uint8_t kCaseSensitive = 1;  // flags bit 0
  static constexpr uint8_t kOwnsKeys = 2;       // flags bit 1: keys are freed (delete[]) on removal

  VarHashTable(int32_t bucketCount, uint8_t flags);
  ~VarHashTable() override;

  uint32_t hashKey(Word key) const override;
  bool keysEqual(Word a, Word b) const override;
  void onRemove(Word key, Word value) override;

  uint8_t flags() const { return flags_; }

 private:
  uint8_t flags_;
};

}  // namespace NativeAmf
