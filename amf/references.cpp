/*
 * Numbers strings, class descriptions and objects in the order they are met, so that a repeated
 * value can be named by its index. Decoding uses growable arrays that turn an index into an item,
 * and encoding uses hash maps that turn an item into an id. The array variants tie the two
 * together: a find that misses enters the item in the table and in its lookup, sharing one string
 * copy, and ids must stay equal to indices. Objects are released before the class descriptions are
 * deleted. A failed store is reported, because every later number would be off by one.
 */
#include "amf/references.h"

#include <algorithm>
#include <cstdint>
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

bool IReferenceLookup::keepString(char* text, uint32_t length) {
  addString(text, length);
  return true;
}

bool IReferenceLookup::keepTraits(NativeClassInfo* classInfo) {
  addTraits(classInfo);
  return true;
}

bool IReferenceLookup::keepObject(RCObj* object) {
  addObject(object);
  return true;
}

// Takes over the copy and frees it when the array cannot grow. A null copy is still pushed, so the
// strings after it keep their indices.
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
  (void)ReferenceLookup::keepObject(object);
}

bool ReferenceLookup::keepString(char* text, uint32_t) {
  char* held = shareText(text);
  if (!strings_.push(held)) {
    freeText(held);  // nothing changes: the caller keeps its own hold
    return false;
  }
  return true;
}

bool ReferenceLookup::keepTraits(NativeClassInfo* classInfo) {
  if (!traits_.push(classInfo)) {
    delete classInfo;
    return false;
  }
  return true;
}

// Room is reserved before any count changes, so a failure leaves the object untouched and the push
// that follows cannot fail. The object must not be null, as its count is written without a check.
bool ReferenceLookup::keepObject(RCObj* object) {
  if (!reserveObject()) {
    return false;
  }
  if (CycleGroup* group = groupOf(object)) {
    // A group under construction holds NOT(total), so one more reference moves the count down: -1
    // (total 0) becomes -2 (total 1).
    group->count += group->count >= 0 ? 1 : -1;
  } else {
    ++object->refCount;
    // Adds one to n in the odd form 2n + 1: 0 becomes 3 (registered once), then 5 (twice).
    object->groupLink = (object->groupLink + 2) | 1;
  }
  return appendObject(object);
}

bool ReferenceLookup::appendObject(RCObj* object) {
  if (!objects_.push(object)) {
    return false;
  }
  ++nextIndex_;
  return true;
}

char* ReferenceLookup::getString(uint32_t index) {
  // Shared, not copied: a back-reference costs no allocation however long the string.
  return shareText(strings_.at(index));
}

// The lookup keeps ownership, so the pointer is good only until clearTraits or a rollback past it.
// An index out of range gives null.
NativeClassInfo* ReferenceLookup::getTraits(uint32_t index) {
  return traits_.at(index);
}

// Turns a stream index into an array slot once dropping has closed gaps. With limitFrom_ 2,
// referenced {3, 6} and a window starting at slot 3 with index 6, index 6 gives slot 3 and index 3
// gives slot 2. Index 4 was dropped and gives SIZE_MAX, which at() answers with null.
size_t ReferenceLookup::slotOf(uint32_t index) const {
  if (!limited_ || index < limitFrom_) {
    return index;
  }
  if (index >= windowIndex_) {
    return windowSlot_ + (index - windowIndex_);
  }
  // Kept objects of earlier windows sit in the order of their indices.
  const uint32_t* begin = referenced_;
  const uint32_t* end = begin + referencedCount_;
  const uint32_t* found = std::lower_bound(begin, end, index);
  if (found == end || *found != index) {
    return SIZE_MAX;
  }
  return limitFrom_ + static_cast<size_t>(found - begin);
}

RCObj* ReferenceLookup::getObject(uint32_t index) {
  return objects_.at(slotOf(index));
}

// The list must be strictly ascending and start no lower than objectsRegistered().
// dropUnreferenced walks it with a single cursor, so a duplicate or an earlier index would never
// match and would hold up all entries behind it.
void ReferenceLookup::limitRetention(uint32_t* referenced, size_t count) {
  clearRetention();
  limited_ = true;
  referenced_ = referenced;
  referencedCount_ = count;
  nextReferenced_ = 0;
  limitFrom_ = objects_.size();
  windowSlot_ = objects_.size();
  windowIndex_ = nextIndex_;
}

void ReferenceLookup::dropUnreferenced() {
  if (!limited_) {
    return;
  }
  size_t kept = windowSlot_;
  size_t held = objects_.size();
  // Kept objects slide down over dropped ones; kept never passes slot, so no unread entry is
  // overwritten. With the window at slot 2 and index 2, four objects and referenced {3, 6}, only
  // index 3 stays, in slot 2, and the next window starts at slot 3 with index 6.
  for (size_t slot = windowSlot_; slot < held; ++slot) {
    size_t index = windowIndex_ + (slot - windowSlot_);
    RCObj* object = objects_.at(slot);
    if (nextReferenced_ < referencedCount_ && referenced_[nextReferenced_] == index) {
      ++nextReferenced_;
      objects_.put(kept++, object);
    } else {
      // Emptied before the release, which may free the object.
      objects_.put(slot, nullptr);
      release(object);
    }
  }
  objects_.truncate(kept);
  windowSlot_ = kept;
  windowIndex_ = nextIndex_;
}

void ReferenceLookup::clearRetention() {
  delete[] referenced_;
  referenced_ = nullptr;
  referencedCount_ = 0;
  nextReferenced_ = 0;
  limited_ = false;
}

// Without a mark, or after a clear, the marks are 0 and rollback empties the lookup.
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
  // Slots and indices coincide only without a retention limit, which is what makes this reset
  // correct.
  nextIndex_ = objects_.size();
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
  objects_.shrinkWhenEmpty();
  markedObjects_ = 0;
  nextIndex_ = 0;
  clearRetention();
}

void ReferenceLookup::clearStrings() {
  for (size_t i = 0; i < strings_.size(); ++i) {
    freeText(strings_.at(i));
  }
  strings_.truncate(0);
  strings_.shrinkWhenEmpty();
  markedStrings_ = 0;
}

void ReferenceLookup::clearTraits() {
  for (size_t i = 0; i < traits_.size(); ++i) {
    delete traits_.at(i);
  }
  traits_.truncate(0);
  traits_.shrinkWhenEmpty();
  markedTraits_ = 0;
}

// Counts entries in use, not reserved capacity.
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
  (void)AmfArrayRefLookup::keepObject(object);
}

// Uses retain instead of raising the registration count, so joinGroup does not add this hold to a
// group's total.
bool AmfArrayRefLookup::keepObject(RCObj* object) {
  if (!reserveObject()) {
    return false;
  }
  retain(object);
  return appendObject(object);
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

// Each successful call uses up an id, even for a string already present. Null bytes return null
// without counting as a failure; a failed copy of real bytes sets storeFailed_.
char* ReferenceTable::insertString(const char* bytes, uint32_t length) {
  char* key = copyBytes(bytes, length);
  if (key == nullptr) {
    storeFailed_ = storeFailed_ || bytes != nullptr;
    return nullptr;
  }
  StringMap::Node** link = strings_.find(key);
  // Must be read before the insert, after which the key is found either way.
  bool present = link != nullptr && *link != nullptr;
  if (!strings_.insert(key, nextStringId_)) {
    freeText(key);
    storeFailed_ = true;
    return nullptr;
  }
  ++nextStringId_;
  if (present) {
    // The map keeps its first copy of the key.
    char* stored = (*strings_.find(key))->key;
    freeText(key);
    return stored;
  }
  return key;
}

void ReferenceTable::addString(const char* bytes, uint32_t length) {
  (void)insertString(bytes, length);
}

void ReferenceTable::addString(const char* text) {
  if (text == nullptr) {
    return;
  }
  // Not virtual: the array table's override must not forward the string to its lookup twice.
  ReferenceTable::addString(text, static_cast<uint32_t>(std::strlen(text)));
}

// The table does not own the description: nothing is deleted here on failure or in clearTraits.
void ReferenceTable::addTraits(NativeClassInfo* classInfo) {
  if (traits_.insert(classInfo, nextTraitsId_)) {
    ++nextTraitsId_;
  } else {
    storeFailed_ = true;
  }
}

void ReferenceTable::addObject(RCObj* object) {
  if (objects_.insert(object, nextObjectId_)) {
    ++nextObjectId_;
  } else {
    storeFailed_ = true;
  }
}

// Uses up an id without an entry, so no find returns that number.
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
  // The keys belong to the table and are reachable only through the nodes, so they are freed
  // before the map is cleared.
  strings_.forEach([](StringMap::Node& node) { freeText(node.key); });
  strings_.clear();
  nextStringId_ = 0;
  // Reset only here: clearing just the objects or traits leaves an earlier failure standing.
  storeFailed_ = false;
}

void ReferenceTable::clearTraits() {
  traits_.clear();
  nextTraitsId_ = 0;
}

void ReferenceTable::clearObjects() {
  objects_.clear();
  nextObjectId_ = 0;
}

uint64_t ReferenceTable::allocatedBytes() const {
  return strings_.allocatedBytes() + traits_.allocatedBytes() + objects_.allocatedBytes();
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
  // The table and the lookup share one copy. Ids and indices must stay equal: when either side
  // cannot store the string the table reports it, and the array is given up.
  char* key = insertString(bytes, length);
  // A repeated string returns the stored key and is appended to the lookup again, so both sides
  // still advance by one.
  if (key != nullptr && !lookup_->keepString(key, length)) {
    storeFailed_ = true;
  }
}

void AmfArrayRefTable::addString(const char* text) {
  if (text != nullptr) {
    AmfArrayRefTable::addString(text, static_cast<uint32_t>(std::strlen(text)));
  }
}

// The object ends up with two references, one for the table and one taken by the lookup. The first
// is taken only after the insert succeeds, so a failed insert leaves the count alone.
void AmfArrayRefTable::addObject(RCObj* object) {
  if (!objects_.insert(object, nextObjectId_)) {
    storeFailed_ = true;
    return;
  }
  retain(object);
  skipObjectId();
  if (!lookup_->keepObject(object)) {
    storeFailed_ = true;
  }
}

int32_t AmfArrayRefTable::findString(const char* text) {
  int32_t id = ReferenceTable::findString(text);
  if (id >= 0 || text == nullptr) {
    return id;
  }
  // The id is read before the add, which then stores the string under it: with nextStringId_ at 3,
  // this call and later ones return 3. It is returned even when the add fails, so the caller must
  // consult storeFailed().
  id = nextStringId_;
  addString(text);
  return id;
}

int32_t AmfArrayRefTable::findObject(RCObj* object) {
  int32_t id = ReferenceTable::findObject(object);
  if (id >= 0 || object == nullptr) {
    return id;
  }
  // As in findString, the number is returned whether or not the object could be stored.
  id = nextObjectId_;
  addObject(object);
  return id;
}

void AmfArrayRefTable::clearObjects() {
  // Releasing never touches this map (only the array's own destructor does), so the walk is safe.
  objects_.forEach([](ObjectMap::Node& node) { release(node.key); });
  // Drops the map and restarts the ids at 0; the lookup's own references remain until it is
  // cleared itself.
  ReferenceTable::clearObjects();
}

}  // namespace NativeAmf
