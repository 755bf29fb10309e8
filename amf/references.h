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

// Growable array of pointers. Capacity runs 2, 8, 32, 128, ...: a push onto a full array asks for
// the larger of capacity + 1 and 4 x capacity. A failed growth leaves the array unchanged.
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
    size_t wanted = old == 0 ? 2 : (old * 4 > old + 1 ? old * 4 : old + 1);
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
  void truncate(size_t length) {
    if (length < size()) {
      end_ = begin_ + length;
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

  size_t stringCount() const { return strings_.size(); }
  size_t traitsCount() const { return traits_.size(); }
  size_t objectCount() const { return objects_.size(); }

 protected:
  // Appends without accounting; false when the array cannot grow.
  bool appendObject(RCObj* object) { return objects_.push(object); }
  bool reserveObject() { return objects_.reserveOne(); }

 private:
  void appendString(char* copy);

  PointerArray<char> strings_;
  PointerArray<NativeClassInfo> traits_;
  PointerArray<RCObj> objects_;
  size_t markedStrings_ = 0;
  size_t markedTraits_ = 0;
  size_t markedObjects_ = 0;
};

// The lookup of an AmfArray: holds each object with a plain reference.
class AmfArrayRefLookup : public ReferenceLookup {
 public:
  void addObject(RCObj* object) override;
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

 protected:
  using StringMap = ChainedMap<char*, int32_t, StringKeyOps>;
  using TraitsMap = ChainedMap<NativeClassInfo*, int32_t, PointerKeyOps>;
  using ObjectMap = ChainedMap<RCObj*, int32_t, PointerKeyOps>;

  StringMap strings_;
  TraitsMap traits_;
  ObjectMap objects_;
  int32_t nextStringId_ = 0;
  int32_t nextTraitsId_ = 0;
  int32_t nextObjectId_ = 0;
};

// The table of an AmfArray: never misses (what it lacks it adds), keeps its ids equal to the
// indices of the array's lookup, and holds a reference on every object it numbers.
class AmfArrayRefTable : public ReferenceTable {
 public:
  explicit AmfArrayRefTable(AmfArrayRefLookup* lookup) : lookup_(lookup) {}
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
