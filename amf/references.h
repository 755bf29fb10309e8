// Reference tables: the decoding side (index -> item, ReferenceLookup) and the encoding side
// (item -> index, ReferenceTable), with the variants an AmfArray keeps its contents with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "amf/hash_tables.h"

namespace NativeAmf {

class NativeClassInfo;
class RCObj;

// Growable array of pointers. A push onto a full array asks for half as much again (at least two
// more): a table that holds hundreds of thousands of entries never has more than half of them
// again allocated and unused, nor four times its size alive while it moves. A failed growth leaves
// the array unchanged.
template <typename T>
class PointerArray {
 public:
  PointerArray() = default;
  PointerArray(const PointerArray&) = delete;
  PointerArray& operator=(const PointerArray&) = delete;
  ~PointerArray() { delete[] begin_; }

  // Makes room for one more entry; false when memory is short.
  [[nodiscard]] bool reserveOne() {
    if (end_ < capacity_) {
      return true;
    }
    size_t old = static_cast<size_t>(capacity_ - begin_);
    size_t wanted = old + (old / 2 > 2 ? old / 2 : 2);
    T** fresh = new (std::nothrow) T*[wanted];
    if (fresh == nullptr) {
      return false;
    }
    size_t used = size();
    for (size_t i = 0; i < used; ++i) {
      fresh[i] = begin_[i];
    }
    delete[] begin_;
    begin_ = fresh;
    end_ = fresh + used;
    capacity_ = fresh + wanted;
    return true;
  }
  [[nodiscard]] bool push(T* item) {
    if (!reserveOne()) {
      return false;
    }
    *end_++ = item;
    return true;
  }
  size_t size() const { return static_cast<size_t>(end_ - begin_); }
  size_t capacity() const { return static_cast<size_t>(capacity_ - begin_); }
  T* at(size_t index) const { return index < size() ? begin_[index] : nullptr; }
  void put(size_t index, T* item) { begin_[index] = item; }
  void truncate(size_t length) {
    if (length < size()) {
      end_ = begin_ + length;
    }
  }
  // Frees the storage of an empty array.
  void shrinkWhenEmpty() {
    if (begin_ == end_) {
      delete[] begin_;
      begin_ = end_ = capacity_ = nullptr;
    }
  }

 private:
  T** begin_ = nullptr;
  T** end_ = nullptr;
  T** capacity_ = nullptr;
};

// Decoding side. Virtual operations in slot order; the interface implements only clearAll.
class IReferenceLookup {
 public:
  virtual void addString(const char* bytes, uint32_t length) = 0;  // 0
  virtual void addString(const char* text) = 0;                    // 1
  virtual void addTraits(NativeClassInfo* classInfo) = 0;          // 2: takes ownership
  virtual void addObject(RCObj* object) = 0;                       // 3
  virtual char* getString(uint32_t index) = 0;                     // 4: caller frees (freeText)
  virtual NativeClassInfo* getTraits(uint32_t index) = 0;          // 5
  virtual RCObj* getObject(uint32_t index) = 0;                    // 6: no reference taken
  virtual void mark() = 0;                                         // 7
  virtual void rollback() = 0;                                     // 8
  virtual void clearObjects() = 0;                                 // 9
  virtual void clearStrings() = 0;                                 // 10
  virtual void clearTraits() = 0;                                  // 11
  // Objects are released while the class descriptions their destructors consult still exist.
  virtual void clearAll();            // 12
  virtual uint32_t memoryUsed() = 0;  // 13
  virtual ~IReferenceLookup();        // 14

  // The reader registers through these: each answers whether the entry was stored. An entry that
  // cannot be stored must be reported, or every later index would name the wrong entry. The
  // defaults forward to the operations above and answer true.
  // `text` is a library string (amf_value.h) of `length` bytes; a lookup may keep a hold on it
  // (shareText) instead of copying it. A string that is not stored leaves the caller's hold as it
  // was.
  virtual bool keepString(char* text, uint32_t length);  // 15
  // Ownership of the description passes to the lookup even when it answers false.
  virtual bool keepTraits(NativeClassInfo* classInfo);  // 16
  virtual bool keepObject(RCObj* object);               // 17
};

class ReferenceLookup : public IReferenceLookup {
 public:
  ReferenceLookup() = default;
  ReferenceLookup(const ReferenceLookup&) = delete;
  ReferenceLookup& operator=(const ReferenceLookup&) = delete;

  void addString(const char* bytes, uint32_t length) override;
  void addString(const char* text) override;
  void addTraits(NativeClassInfo* classInfo) override;
  // Registers the object: outside a group its refCount and registration count grow by one; in a
  // group the group's running total grows instead.
  void addObject(RCObj* object) override;
  char* getString(uint32_t index) override;
  NativeClassInfo* getTraits(uint32_t index) override;
  RCObj* getObject(uint32_t index) override;
  void mark() override;
  void rollback() override;
  void clearObjects() override;
  void clearStrings() override;
  void clearTraits() override;
  // Reported in 4-byte slots, the entry size of the layout these figures are quoted for.
  uint32_t memoryUsed() override;
  ~ReferenceLookup() override;

  bool keepString(char* text, uint32_t length) override;  // shares the text, no copy
  bool keepTraits(NativeClassInfo* classInfo) override;
  bool keepObject(RCObj* object) override;

  size_t stringCount() const { return strings_.size(); }
  size_t traitsCount() const { return traits_.size(); }
  // Objects the lookup holds. Without a retention limit it is also the number registered.
  size_t objectCount() const { return objects_.size(); }
  // Objects registered so far: the index the next one gets.
  size_t objectsRegistered() const { return nextIndex_; }

  // Retention limit for one decode whose whole stream is known: of the objects registered from
  // now on (numbered from objectsRegistered()), the lookup keeps to the end only those whose index
  // is in `referenced` (ascending; the lookup takes over the array, allocated with new[]). The
  // others it holds only until dropUnreferenced, so that a value that nothing refers back to is
  // freed as soon as its reader lets go of it. mark and rollback are not for such a decode.
  void limitRetention(uint32_t* referenced, size_t count);
  // Lets go of the objects registered since the last call that nothing refers back to.
  void dropUnreferenced();
  bool limitsRetention() const { return limited_; }

 protected:
  // Appends without accounting; false when the array cannot grow.
  bool appendObject(RCObj* object);
  bool reserveObject() { return objects_.reserveOne(); }

 private:
  void appendString(char* copy);
  size_t slotOf(uint32_t index) const;
  void clearRetention();

  PointerArray<char> strings_;
  PointerArray<NativeClassInfo> traits_;
  PointerArray<RCObj> objects_;
  size_t markedStrings_ = 0;
  size_t markedTraits_ = 0;
  size_t markedObjects_ = 0;
  size_t nextIndex_ = 0;
  // Retention limit (see limitRetention): objects below limitFrom_ sit at their index; above it
  // the referenced ones follow in index order, then every object of the current window (those
  // registered since the last dropUnreferenced), starting at slot windowSlot_ with index
  // windowIndex_.
  bool limited_ = false;
  uint32_t* referenced_ = nullptr;
  size_t referencedCount_ = 0;
  size_t nextReferenced_ = 0;
  size_t limitFrom_ = 0;
  size_t windowSlot_ = 0;
  size_t windowIndex_ = 0;
};

// The lookup of an AmfArray: holds each object with a plain reference.
class AmfArrayRefLookup : public ReferenceLookup {
 public:
  void addObject(RCObj* object) override;
  bool keepObject(RCObj* object) override;
};

// Encoding side. Virtual operations in slot order; the interface implements only clearAll.
class IReferenceTable {
 public:
  virtual void addString(const char* bytes, uint32_t length) = 0;  // 0
  virtual void addString(const char* text) = 0;                    // 1
  virtual void addTraits(NativeClassInfo* classInfo) = 0;          // 2
  virtual void addObject(RCObj* object) = 0;                       // 3
  virtual void skipStringId() = 0;                                 // 4
  virtual void skipTraitsId() = 0;                                 // 5
  virtual void skipObjectId() = 0;                                 // 6
  virtual int32_t findString(const char* text) = 0;                // 7: id or -1
  virtual int32_t findTraits(NativeClassInfo* classInfo) = 0;      // 8
  virtual int32_t findObject(RCObj* object) = 0;                   // 9
  virtual void clearStrings() = 0;                                 // 10
  virtual void clearTraits() = 0;                                  // 11
  virtual void clearObjects() = 0;                                 // 12
  virtual void clearAll();                                         // 13
  virtual uint32_t memoryUsed() = 0;                               // 14
  virtual ~IReferenceTable();                                      // 15
  // True once an entry could not be stored: ids the table gave out since may name nothing. The
  // writer reports it (NativeObjectOutput::writeFailed). Stays set until the table is cleared.
  virtual bool storeFailed() const { return false; }  // 16
};

struct StringKeyOps {
  static uint32_t hash(const char* key) { return StringHash(key); }
  static bool equal(const char* a, const char* b);
};
struct PointerKeyOps {
  static uint32_t hash(const void* key) { return PointerHash(key); }
  static bool equal(const void* a, const void* b) { return a == b; }
};

class ReferenceTable : public IReferenceTable {
 public:
  ReferenceTable() = default;
  ReferenceTable(const ReferenceTable&) = delete;
  ReferenceTable& operator=(const ReferenceTable&) = delete;

  void addString(const char* bytes, uint32_t length) override;
  void addString(const char* text) override;
  void addTraits(NativeClassInfo* classInfo) override;
  void addObject(RCObj* object) override;  // holds no reference
  void skipStringId() override;
  void skipTraitsId() override;
  void skipObjectId() override;
  int32_t findString(const char* text) override;
  int32_t findTraits(NativeClassInfo* classInfo) override;
  int32_t findObject(RCObj* object) override;
  void clearStrings() override;
  void clearTraits() override;
  void clearObjects() override;
  uint32_t memoryUsed() override;
  ~ReferenceTable() override;
  bool storeFailed() const override { return storeFailed_; }
  // Bytes the three maps have allocated (buckets and nodes; not the string keys).
  uint64_t allocatedBytes() const;

 protected:
  explicit ReferenceTable(uint32_t initialBuckets)
      : strings_(initialBuckets), traits_(initialBuckets), objects_(initialBuckets) {}
  // Enters a copy of the bytes with the next id and returns the stored key (null when it could not
  // be stored, which sets storeFailed).
  char* insertString(const char* bytes, uint32_t length);

  using StringMap = ChainedMap<char*, int32_t, StringKeyOps>;
  using TraitsMap = ChainedMap<NativeClassInfo*, int32_t, PointerKeyOps>;
  using ObjectMap = ChainedMap<RCObj*, int32_t, PointerKeyOps>;

  StringMap strings_;
  TraitsMap traits_;
  ObjectMap objects_;
  int32_t nextStringId_ = 0;
  int32_t nextTraitsId_ = 0;
  int32_t nextObjectId_ = 0;
  bool storeFailed_ = false;
};

// The table of an AmfArray: never misses (what it lacks it adds), keeps its ids equal to the
// indices of the array's lookup, and holds a reference on every object it numbers. Its maps start
// with kArrayBuckets buckets: nobody walks them in order, and most arrays hold a few values.
class AmfArrayRefTable : public ReferenceTable {
 public:
  static constexpr uint32_t kArrayBuckets = 4;
  explicit AmfArrayRefTable(AmfArrayRefLookup* lookup)
      : ReferenceTable(kArrayBuckets), lookup_(lookup) {}
  ~AmfArrayRefTable() override;

  void addString(const char* bytes, uint32_t length) override;
  void addString(const char* text) override;
  void addObject(RCObj* object) override;
  int32_t findString(const char* text) override;
  int32_t findObject(RCObj* object) override;
  void clearObjects() override;

 private:
  AmfArrayRefLookup* lookup_;
};

}  // namespace NativeAmf
