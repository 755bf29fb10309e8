// The native shapes complex AMF3 values decode into: the decoding context, the class registry,
// class descriptions (traits), objects, dates, XML, numeric vectors and dictionaries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "amf/amf_value.h"
#include "amf/hash_tables.h"
#include "amf/rc_obj.h"

namespace NativeAmf {

class AmfArray;
class AmfDictionary;
class ClassList;
class IReferenceLookup;
class IReferenceTable;
class NativeAmfContext;
class NativeObject;
class NativeObjectInput;
class NativeObjectOutput;

// Makes the dictionaries a reader decodes; AmfDictionaryImpl is used when a context has none.
class AmfDictionaryFactory {
 public:
  virtual ~AmfDictionaryFactory() = default;
  virtual AmfDictionary* create(uint32_t count, bool weakKeys, NativeAmfContext* context) = 0;
};

// What a reader or writer works with. Owns none of the four.
class NativeAmfContext {
 public:
  NativeAmfContext(IReferenceTable* table,
                   IReferenceLookup* lookup,
                   ClassList* classList,
                   AmfDictionaryFactory* dictionaryFactory)
      : table(table), lookup(lookup), classList(classList), dictionaryFactory(dictionaryFactory) {}
  NativeAmfContext(const NativeAmfContext&) = delete;
  NativeAmfContext& operator=(const NativeAmfContext&) = delete;

  virtual ~NativeAmfContext();  // slot 0: frees only the context
  // Slot 1: a new context with the same four pointers; null when memory is short.
  virtual NativeAmfContext* clone() const;

  IReferenceTable* table;                   // numbers what is written
  IReferenceLookup* lookup;                 // resolves what is read
  ClassList* classList;                     // may be null
  AmfDictionaryFactory* dictionaryFactory;  // may be null
};

// Class description (AMF3 traits). Virtual operations in slot order.
class NativeClassInfo {
 public:
  NativeClassInfo();
  NativeClassInfo(const NativeClassInfo&) = delete;
  NativeClassInfo& operator=(const NativeClassInfo&) = delete;

  virtual ~NativeClassInfo();                                           // 0
  virtual NativeObject* createInstance(NativeAmfContext* context) = 0;  // 1
  virtual const char* className() const = 0;                            // 2
  virtual int32_t memberCount() const = 0;                              // 3
  virtual const char* memberName(int32_t index) const = 0;              // 4
  virtual bool isDynamic() const { return false; }                      // 5
  virtual bool ownedByClassList() const { return false; }               // 6
  virtual bool notReferenceable() const { return false; }               // 7

  // Index of the first member named exactly `name`, or -1. Classes with many members are
  // searched through an index built on first use, so that reading an object costs linear time
  // in its members rather than quadratic.
  int32_t findMember(const char* name) const;

 private:
  struct MemberIndex;
  mutable std::unique_ptr<MemberIndex> index_;
};

// A class described by the stream: name, announced member capacity, dynamic flag, names.
class NativeDynamicClassInfo : public NativeClassInfo {
 public:
  // Takes over `name` (may be null). `valid()` is false when the names array could not be had.
  NativeDynamicClassInfo(char* name, int32_t capacity, bool dynamic);
  ~NativeDynamicClassInfo() override;

  const char* className() const override { return name_; }
  int32_t memberCount() const override { return count_; }
  const char* memberName(int32_t index) const override;
  bool isDynamic() const override { return dynamic_; }
  // Slot 8: stores and takes over `name` while the count is below the capacity; false otherwise
  // (the caller keeps the name).
  virtual bool addMemberName(char* name);

  bool valid() const { return capacity_ == 0 || names_ != nullptr; }
  int32_t capacity() const { return capacity_; }
  // findMember(memberName(index)) for a stored index, without virtual calls: the first member
  // whose name equals that of member `index`.
  int32_t firstMemberNamedAs(int32_t index) const;

 private:
  char* name_;
  int32_t capacity_;
  int32_t count_ = 0;
  bool dynamic_;
  char** names_;
};

// The description of an object of no registered class: makes GenericObjects of itself.
// Final, so that the decoder may rely on its instances being GenericObjects.
class GenericObjectClassInfo final : public NativeDynamicClassInfo {
 public:
  using NativeDynamicClassInfo::NativeDynamicClassInfo;
  NativeObject* createInstance(NativeAmfContext* context) override;
};

// Stands for a registered class: instances and the class name come from it, member names from
// the stream.
class NativeClassInfoWrapper : public NativeDynamicClassInfo {
 public:
  NativeClassInfoWrapper(NativeClassInfo* registered, int32_t capacity, bool dynamic)
      : NativeDynamicClassInfo(nullptr, capacity, dynamic), registered_(registered) {}
  NativeObject* createInstance(NativeAmfContext* context) override;
  const char* className() const override { return registered_->className(); }
  NativeClassInfo* registered() const { return registered_; }

 private:
  NativeClassInfo* registered_;
};

// Class registry interface, slots in order.
class ClassList {
 public:
  virtual ~ClassList();                                        // 0
  virtual bool registerClass(NativeClassInfo* classInfo) = 0;  // 1
  virtual NativeClassInfo* findClass(const char* name) = 0;    // 2
};

class ClassListImpl : public ClassList {
 public:
  // `flags` are those of the VarHashTable from class name to description.
  ClassListImpl(int32_t bucketCount, uint8_t flags);
  ~ClassListImpl() override;
  bool registerClass(NativeClassInfo* classInfo) override;
  NativeClassInfo* findClass(const char* name) override;

 private:
  VarHashTable classes_;
};

// Base of decoded objects. Virtual operations in slot order.
class NativeObject : public RCObj {
 public:
  ~NativeObject() override;                                         // 0
  virtual NativeClassInfo* classInfo() const = 0;                   // 1
  virtual void writeSealedMembers(NativeObjectOutput& output) = 0;  // 2
  // Reads the value of the sealed member `name`; false (nothing read) when there is none.
  virtual bool readSealedMember(NativeObjectInput& input, const char* name) = 0;  // 3
  // Reads the value of dynamic member `name`; false (nothing read) when the object keeps none.
  virtual bool readDynamicMember(NativeObjectInput& input, const char* name) = 0;  // 4
  virtual bool notReferenceable() const { return false; }                          // 5
  virtual AmfValue* sealedMember(const char* name) = 0;                            // 6
};

class IDynamicPropertyIterator {
 public:
  virtual const char* nextDynamicName() = 0;                              // 0
  virtual void writeCurrentDynamicValue(NativeObjectOutput& output) = 0;  // 1
  virtual ~IDynamicPropertyIterator();                                    // 2
};

class GenericObject : public NativeObject, public IDynamicPropertyIterator {
 public:
  // `valid()` is false when the sealed values array could not be had.
  explicit GenericObject(NativeClassInfo* classInfo);
  ~GenericObject() override;

  // An object whose sealed value slots and the values themselves live in the same allocation as
  // the object: one allocation per decoded object instead of one per member plus two. Null when
  // memory is short.
  static GenericObject* create(NativeClassInfo* classInfo);
  // Bytes that create takes for a class of `members` members (with the allocator's own), which a
  // decode is charged for it.
  static uint64_t allocationSize(int32_t members);

  NativeClassInfo* classInfo() const override { return classInfo_; }
  void writeSealedMembers(NativeObjectOutput& output) override;
  bool readSealedMember(NativeObjectInput& input, const char* name) override;
  // readSealedMember for the member at `index` of the object's class (found by the caller).
  void readSealedAt(NativeObjectInput& input, int32_t index);
  bool readDynamicMember(NativeObjectInput& input, const char* name) override;
  // readDynamicMember for a library string (amf_value.h), which the object shares rather than
  // copies: a long name sent by reference many times costs nothing more.
  bool readDynamicShared(NativeObjectInput& input, char* name);
  AmfValue* sealedMember(const char* name) override;

  const char* nextDynamicName() override;
  void writeCurrentDynamicValue(NativeObjectOutput& output) override;

  bool valid() const { return sealedCount_ == 0 || sealed_ != nullptr || inline_ != nullptr; }
  // Direct access for tools: sealed value i (in member order) and dynamic member i, null out of
  // range. Inline: a pass over a stream asks for them for every record.
  int32_t sealedCount() const { return sealedCount_; }
  AmfValue* sealedValue(int32_t index) const {
    return index >= 0 && index < sealedCount_ ? sealedAt(index) : nullptr;
  }
  int32_t dynamicCount() const { return dynamicCount_; }
  const char* dynamicName(int32_t index) const {
    return index >= 0 && index < dynamicCount_ ? dynamicNames_[index] : nullptr;
  }
  AmfValue* dynamicValue(int32_t index) const {
    return index >= 0 && index < dynamicCount_ ? dynamicValues_[index] : nullptr;
  }

 private:
  struct Compact {};
  GenericObject(NativeClassInfo* classInfo, int32_t count, AmfValue* values, Compact);

  bool growDynamic();
  bool appendDynamic(NativeObjectInput& input, char* heldName);
  // The value of sealed slot `index` (in range), null when the slot is empty. A compact object
  // keeps its values in its own storage, an empty slot being one of type 255 (a value read
  // successfully always carries its marker).
  AmfValue* sealedAt(int32_t index) const {
    if (inline_ != nullptr) {
      return inline_[index].type == kTypeNotSet ? nullptr : inline_ + index;
    }
    return sealed_[index];
  }
  // Frees what slot `index` holds and empties it.
  void clearSealed(int32_t index);

  // Laid out without padding: a record object with two members fits a small allocation.
  AmfValue** sealed_ = nullptr;  // objects of the public constructor: one value per slot
  AmfValue* inline_ = nullptr;   // compact objects: the sealed values, inside this allocation
  char** dynamicNames_ = nullptr;
  AmfValue** dynamicValues_ = nullptr;
  int32_t sealedCount_ = 0;
  int32_t dynamicCount_ = 0;
  int32_t dynamicCapacity_ = 0;
  int32_t iteration_ = -1;
  NativeClassInfo* classInfo_;  // owned by the reference lookup, which outlives the object
};

// Milliseconds since 1970-01-01 00:00 UTC.
class AmfDate : public RCObj {
 public:
  explicit AmfDate(double time) : time(time) {}
  double time;
};

class AmfXML : public RCObj {
 public:
  // Takes over `text`.
  AmfXML(char* text, bool document) : text(text), document(document) {}
  ~AmfXML() override;
  char* text;
  bool ownsText = true;
  bool document;  // read under marker 7 (XML document) rather than 11
};

// Vector of int, unsigned or double, and (see containers.h) of objects.
template <typename T>
class AmfTypedArray : public RCObj {
 public:
  // `valid()` is false when the elements could not be had.
  explicit AmfTypedArray(uint32_t length)
      : length(length), elements(length == 0 ? nullptr : new (std::nothrow) T[length]()) {}
  ~AmfTypedArray() override {
    destroyElements();
    delete[] elements;
    freeText(typeName);
  }

  // Element i, raising highWater; an index past the end gives the one spare element of the type.
  T& element(uint32_t index) {
    if (index >= length) {
      return spare_;
    }
    if (index > highWater) {
      highWater = index;
    }
    return elements[index];
  }
  bool valid() const { return length == 0 || elements != nullptr; }

  uint32_t highWater = 0;
  uint32_t length;
  T* elements;
  char* typeName = nullptr;
  bool fixed = false;

 private:
  void destroyElements() {}
  static inline T spare_{};
};

template <>
void AmfTypedArray<AmfArray*>::destroyElements();

// Dictionary interface, slots in order.
class AmfDictionary : public RCObj {
 public:
  ~AmfDictionary() override;                                         // 0
  virtual uint32_t size() const = 0;                                 // 1
  virtual bool weakKeys() const = 0;                                 // 2
  virtual void readEntries(NativeObjectInput& input) = 0;            // 3
  virtual void writeEntries(NativeObjectOutput& output) = 0;         // 4
  virtual void set(const AmfValue* key, const AmfValue* value) = 0;  // 5
  virtual void remove(const AmfValue* key) = 0;                      // 6
  virtual bool contains(const AmfValue* key) = 0;                    // 7
  virtual bool get(const AmfValue* key, AmfValue** out) = 0;         // 8
};

struct ValueKeyOps {
  static uint32_t hash(const AmfValue* key) { return hashValue(key); }
  static bool equal(const AmfValue* a, const AmfValue* b) { return valuesEqual(a, b); }
};

class AmfDictionaryImpl : public AmfDictionary {
 public:
  using EntryMap = ChainedMap<AmfValue*, AmfValue*, ValueKeyOps>;

  AmfDictionaryImpl(uint32_t declaredCount, bool weakKeys)
      : declaredCount_(declaredCount), weakKeys_(weakKeys) {}
  ~AmfDictionaryImpl() override;

  uint32_t size() const override { return entries_.size(); }
  bool weakKeys() const override { return weakKeys_; }
  void readEntries(NativeObjectInput& input) override;
  void writeEntries(NativeObjectOutput& output) override;
  void set(const AmfValue* key, const AmfValue* value) override;
  void remove(const AmfValue* key) override;
  bool contains(const AmfValue* key) override;
  bool get(const AmfValue* key, AmfValue** out) override;

  uint32_t declaredCount() const { return declaredCount_; }
  // Walks the entries in map order (the order writeEntries uses).
  template <typename Fn>
  void forEachEntry(Fn&& fn) const {
    entries_.forEach([&fn](EntryMap::Node& node) { fn(node.key, node.value); });
  }

 private:
  // Takes over key and value; frees them and answers false when they cannot be stored.
  bool enter(AmfValue* key, AmfValue* value);

  uint32_t declaredCount_;
  bool weakKeys_;
  EntryMap entries_;
};

}  // namespace NativeAmf
