#include "amf/references.h"

#include <cstring>

#include "amf/amf_value.h"
#include "amf/object_model.h"
#include "amf/rc_obj.h"

namespace NativeAmf {

namespace {
// Entry size that memoryUsed reports in.
constexpr uint32_t kSlotBytes = 4;
}  // namespace

void IReferenceLookup::clearAll() {
  clearStrings();
  clearObjects();
  clearTraits();
}

IReferenceLookup::~IReferenceLookup() = default;

void ReferenceLookup::appendString(char* copy) {
  if (!strings_.push(copy)) {
    freeText(copy);
  }
}

void ReferenceLookup::addString(const char* bytes, uint32_t length) {
  appendString(bytes == nullptr ? nullptr : copyBytes(bytes, length));
}

void ReferenceLookup::addString(const char* text) {
  appendString(copyText(text));
}

void ReferenceLookup::addTraits(NativeClassInfo* classInfo) {
  if (!traits_.push(classInfo)) {
    delete classInfo;
  }
}

void ReferenceLookup::addObject(RCObj* object) {
  if (!reserveObject()) {
    return;
  }
  if (CycleGroup* group = groupOf(object)) {
    group->count += group->count >= 0 ? 1 : -1;
  } else {
    ++object->refCount;
    object->groupLink = (object->groupLink + 2) | 1;
  }
  (void)appendObject(object);
}

char* ReferenceLookup::getString(uint32_t index) {
  // Shared, not copied: a back-reference costs no allocation however long the string.
  return shareText(strings_.at(index));
}

NativeClassInfo* ReferenceLookup::getTraits(uint32_t index) {
  return traits_.at(index);
}

RCObj* ReferenceLookup::getObject(uint32_t index) {
  return objects_.at(index);
}

void ReferenceLookup::mark() {
  markedStrings_ = strings_.size();
  markedTraits_ = traits_.size();
  markedObjects_ = objects_.size();
}

void ReferenceLookup::rollback() {
  for (size_t i = markedStrings_; i < strings_.size(); ++i) {
    freeText(strings_.at(i));
  }
  strings_.truncate(markedStrings_);
  // Objects before class descriptions, as in clearAll.
  size_t objects = objects_.size();
  for (size_t i = markedObjects_; i < objects; ++i) {
    release(objects_.at(i));
  }
  objects_.truncate(markedObjects_);
  for (size_t i = markedTraits_; i < traits_.size(); ++i) {
    delete traits_.at(i);
  }
  traits_.truncate(markedTraits_);
}

void ReferenceLookup::clearObjects() {
  size_t count = objects_.size();
  for (size_t i = 0; i < count; ++i) {
    release(objects_.at(i));
  }
  objects_.truncate(0);
  markedObjects_ = 0;
}

void ReferenceLookup::clearStrings() {
  for (size_t i = 0; i < strings_.size(); ++i) {
    freeText(strings_.at(i));
  }
  strings_.truncate(0);
  markedStrings_ = 0;
}

void ReferenceLookup::clearTraits() {
  for (size_t i = 0; i < traits_.size(); ++i) {
    delete traits_.at(i);
  }
  traits_.truncate(0);
  markedTraits_ = 0;
}

uint32_t ReferenceLookup::memoryUsed() {
  size_t entries = strings_.size() + traits_.size() + objects_.size();
  return static_cast<uint32_t>(kSlotBytes * entries + sizeof(*this));
}

ReferenceLookup::~ReferenceLookup() {
  // Our own clear operations: the interface's clearAll would reach them virtually, but during
  // destruction the order is spelled out.
  ReferenceLookup::clearStrings();
  ReferenceLookup::clearObjects();
  ReferenceLookup::clearTraits();
}

void AmfArrayRefLookup::addObject(RCObj* object) {
  if (!reserveObject()) {
    return;
  }
  retain(object);
  (void)appendObject(object);
}

void IReferenceTable::clearAll() {
  clearStrings();
  clearObjects();
  clearTraits();
}

IReferenceTable::~IReferenceTable() = default;

bool StringKeyOps::equal(const char* a, const char* b) {
  return std::strcmp(a, b) == 0;
}

void ReferenceTable::addString(const char* bytes, uint32_t length) {
  char* key = copyBytes(bytes, length);
  if (key == nullptr) {
    return;
  }
  StringMap::Node** link = strings_.find(key);
  bool present = link != nullptr && *link != nullptr;
  if (!strings_.insert(key, nextStringId_)) {
    freeText(key);
    return;
  }
  if (present) {
    freeText(key);  // the map keeps its first copy of the key
  }
  ++nextStringId_;
}

void ReferenceTable::addString(const char* text) {
  if (text == nullptr) {
    return;
  }
  // Not virtual: the array table's override must not forward the string to its lookup twice.
  ReferenceTable::addString(text, static_cast<uint32_t>(std::strlen(text)));
}

void ReferenceTable::addTraits(NativeClassInfo* classInfo) {
  if (traits_.insert(classInfo, nextTraitsId_)) {
    ++nextTraitsId_;
  }
}

void ReferenceTable::addObject(RCObj* object) {
  if (objects_.insert(object, nextObjectId_)) {
    ++nextObjectId_;
  }
}

void ReferenceTable::skipStringId() {
  ++nextStringId_;
}

void ReferenceTable::skipTraitsId() {
  ++nextTraitsId_;
}

void ReferenceTable::skipObjectId() {
  ++nextObjectId_;
}

int32_t ReferenceTable::findString(const char* text) {
  if (text == nullptr) {
    return -1;
  }
  StringMap::Node** link = strings_.find(const_cast<char*>(text));
  return link != nullptr && *link != nullptr ? (*link)->value : -1;
}

int32_t ReferenceTable::findTraits(NativeClassInfo* classInfo) {
  TraitsMap::Node** link = traits_.find(classInfo);
  return link != nullptr && *link != nullptr ? (*link)->value : -1;
}

int32_t ReferenceTable::findObject(RCObj* object) {
  ObjectMap::Node** link = objects_.find(object);
  return link != nullptr && *link != nullptr ? (*link)->value : -1;
}

void ReferenceTable::clearStrings() {
  strings_.forEach([](StringMap::Node& node) { freeText(node.key); });
  strings_.clear();
  nextStringId_ = 0;
}

void ReferenceTable::clearTraits() {
  traits_.clear();
  nextTraitsId_ = 0;
}

void ReferenceTable::clearObjects() {
  objects_.clear();
  nextObjectId_ = 0;
}

uint32_t ReferenceTable::memoryUsed() {
  uint32_t buckets = strings_.bucketCount() + traits_.bucketCount() + objects_.bucketCount();
  return static_cast<uint32_t>(kSlotBytes * buckets + sizeof(*this));
}

ReferenceTable::~ReferenceTable() {
  ReferenceTable::clearStrings();
  ReferenceTable::clearObjects();
  ReferenceTable::clearTraits();
}

AmfArrayRefTable::~AmfArrayRefTable() {
  // The base destructor's clearObjects would not release what this table holds.
  AmfArrayRefTable::clearObjects();
}

void AmfArrayRefTable::addString(const char* bytes, uint32_t length) {
  ReferenceTable::addString(bytes, length);
  lookup_->addString(bytes, length);
}

void AmfArrayRefTable::addString(const char* text) {
  ReferenceTable::addString(text);
  lookup_->addString(text);
}

void AmfArrayRefTable::addObject(RCObj* object) {
  if (!objects_.insert(object, nextObjectId_)) {
    return;
  }
  retain(object);
  skipObjectId();
  lookup_->addObject(object);
}

int32_t AmfArrayRefTable::findString(const char* text) {
  int32_t id = ReferenceTable::findString(text);
  if (id >= 0 || text == nullptr) {
    return id;
  }
  id = nextStringId_;
  addString(text);
  return id;
}

int32_t AmfArrayRefTable::findObject(RCObj* object) {
  int32_t id = ReferenceTable::findObject(object);
  if (id >= 0 || object == nullptr) {
    return id;
  }
  id = nextObjectId_;
  addObject(object);
  return id;
}

void AmfArrayRefTable::clearObjects() {
  // Releasing never touches this map (only the array's own destructor does), so the walk is safe.
  objects_.forEach([](ObjectMap::Node& node) { release(node.key); });
  ReferenceTable::clearObjects();
}

}  // namespace NativeAmf
