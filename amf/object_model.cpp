/*
 * Keeps decoded AMF3 objects and dictionaries, along with the class descriptions that give objects
 * their member names. A description needs its names before it makes an object, because the object
 * sizes its sealed slots from memberCount at that moment. Values then arrive through the read
 * methods, which pull them from a NativeObjectInput and leave errors there, so a true answer does
 * not mean the value was read. Growth of dynamic members and dictionaries is charged to the input
 * before it is allocated. Objects and dictionaries free the values they took over, while an object
 * only borrows its description.
 */
#include "amf/object_model.h"

#include <cstring>
#include <string_view>
#include <unordered_map>

#include "amf/input.h"
#include "amf/output.h"

namespace NativeAmf {

NativeAmfContext::~NativeAmfContext() = default;

NativeAmfContext* NativeAmfContext::clone() const {
  // Null when memory is short, like every allocation of a decode.
  return new (std::nothrow) NativeAmfContext(table, lookup, classList, dictionaryFactory);
}

// The keys are views into the description's own names, not copies, so a stored name must neither
// move nor be freed while the index is in use. The starting -1 matches no real member count.
struct NativeClassInfo::MemberIndex {
  int32_t builtFor = -1;
  std::unordered_map<std::string_view, int32_t> first;
};

// Constructor and destructor are defined here because unique_ptr needs the complete MemberIndex to
// delete it, and the header only declares that type.
NativeClassInfo::NativeClassInfo() = default;
NativeClassInfo::~NativeClassInfo() = default;

int32_t NativeClassInfo::findMember(const char* name) const {
  if (name == nullptr) {
    return -1;
  }
  int32_t count = memberCount();
  constexpr int32_t kLinearLimit = 16;
  // With 16 names or fewer the scan is used and no index is ever built; the 17th name switches to
  // the map. Both ways give the lowest index among equal names.
  if (count <= kLinearLimit) {
    for (int32_t i = 0; i < count; ++i) {
      const char* member = memberName(i);
      // The same pointer (the decoder passes the class's own names) or a first byte that
      // differs decides most comparisons without a call.
      if (member != nullptr &&
          (member == name || (*member == *name && std::strcmp(member, name) == 0))) {
        return i;
      }
    }
    return -1;
  }
  // Names can be added after a lookup, so an index built for 20 members is thrown away once the
  // count is 21. Only the count is compared: a name changed in place would go unnoticed. The
  // rebuild happens inside a const method, so concurrent lookups on one description need outside
  // locking.
  if (index_ == nullptr || index_->builtFor != count) {
    auto index = std::make_unique<MemberIndex>();
    index->first.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
      if (const char* member = memberName(i)) {
        index->first.emplace(member, i);  // keeps the first of equal names
      }
    }
    index->builtFor = count;
    index_ = std::move(index);
  }
  auto found = index_->first.find(name);
  return found == index_->first.end() ? -1 : found->second;
}

// The names array is sized from capacity_, not from the parameter, so a negative capacity gives no
// array. This relies on capacity_ being declared before names_ in the class.
NativeDynamicClassInfo::NativeDynamicClassInfo(char* name, int32_t capacity, bool dynamic)
    : name_(name),
      capacity_(capacity < 0 ? 0 : capacity),
      dynamic_(dynamic),
      names_(capacity_ == 0 ? nullptr : new (std::nothrow) char*[capacity_]()) {}

NativeDynamicClassInfo::~NativeDynamicClassInfo() {
  // Only the first count_ entries hold names. When the array could not be allocated, addMemberName
  // refuses every name, so count_ is 0 and names_ is not touched.
  for (int32_t i = 0; i < count_; ++i) {
    freeText(names_[i]);
  }
  delete[] names_;
  freeText(name_);
}

const char* NativeDynamicClassInfo::memberName(int32_t index) const {
  return index >= 0 && index < count_ ? names_[index] : nullptr;
}

// The index must be below the stored count and the names up to it non-null, as neither is checked.
// For the names "a", "b", "a", index 2 gives 0 and index 1 gives 1.
int32_t NativeDynamicClassInfo::firstMemberNamedAs(int32_t index) const {
  const char* name = names_[index];
  for (int32_t i = 0; i < index; ++i) {
    const char* member = names_[i];
    if (member == name || (*member == *name && std::strcmp(member, name) == 0)) {
      return i;
    }
  }
  return index;
}

bool NativeDynamicClassInfo::addMemberName(char* name) {
  if (count_ >= capacity_ || names_ == nullptr) {
    return false;
  }
  names_[count_++] = name;
  return true;
}

NativeObject* GenericObjectClassInfo::createInstance(NativeAmfContext*) {
  return GenericObject::create(this);
}

// The registered description is borrowed: it must be non-null and outlive this wrapper, whose
// destructor frees only the names taken from the stream.
NativeObject* NativeClassInfoWrapper::createInstance(NativeAmfContext* context) {
  return registered_->createInstance(context);
}

ClassList::~ClassList() = default;

ClassListImpl::ClassListImpl(int32_t bucketCount, uint8_t flags) : classes_(bucketCount, flags) {}

ClassListImpl::~ClassListImpl() {
  // Descriptions that do not report ownedByClassList are left alone, so whoever registered them
  // still has to free them.
  classes_.forEach([](Word, Word value) {
    auto* classInfo = reinterpret_cast<NativeClassInfo*>(value);
    if (classInfo->ownedByClassList()) {
      delete classInfo;
    }
  });
  classes_.clear();
}

// A description without a class name cannot be registered, since the name is the key. Any other
// refusal comes from the table's insert.
bool ClassListImpl::registerClass(NativeClassInfo* classInfo) {
  if (classInfo == nullptr || classInfo->className() == nullptr) {
    return false;
  }
  return classes_.insert(reinterpret_cast<Word>(classInfo->className()),
                         reinterpret_cast<Word>(classInfo));
}

NativeClassInfo* ClassListImpl::findClass(const char* name) {
  Word value = 0;
  if (name == nullptr || !classes_.find(reinterpret_cast<Word>(name), &value)) {
    return nullptr;
  }
  return reinterpret_cast<NativeClassInfo*>(value);
}

NativeObject::~NativeObject() = default;

IDynamicPropertyIterator::~IDynamicPropertyIterator() = default;

GenericObject::GenericObject(NativeClassInfo* classInfo) : classInfo_(classInfo) {
  int32_t count = classInfo != nullptr ? classInfo->memberCount() : 0;
  if (count > 0) {
    sealed_ = new (std::nothrow) AmfValue*[count]();
    // The count is set even when the allocation failed: a non-zero count with no storage is how
    // valid() recognises the failure.
    sealedCount_ = count;
  }
}

GenericObject::GenericObject(NativeClassInfo* classInfo, int32_t count, AmfValue* values, Compact)
    : classInfo_(classInfo) {
  if (count > 0) {
    for (int32_t i = 0; i < count; ++i) {
      new (values + i) AmfValue();  // type 255: the slot is empty
    }
    inline_ = values;
    sealedCount_ = count;
  }
}

namespace {

// Rounds the object's size up so that the values placed behind it are aligned. A size of 88 with
// an alignment of 16 would give (88 + 15) / 16 * 16 = 96.
constexpr size_t kCompactHead =
    (sizeof(GenericObject) + alignof(AmfValue) - 1) / alignof(AmfValue) * alignof(AmfValue);
// What the allocator adds to a block: the library's header and the allocator's own.
constexpr uint64_t kBlockOverhead = 32;

}  // namespace

// Must follow the layout that create uses, or a decode is charged the wrong amount. The count is
// widened to 64 bits before multiplying, and a negative one counts as 0, as in create.
uint64_t GenericObject::allocationSize(int32_t members) {
  uint64_t count = members > 0 ? static_cast<uint64_t>(members) : 0;
  return kCompactHead + sizeof(AmfValue) * count + kBlockOverhead;
}

GenericObject* GenericObject::create(NativeClassInfo* classInfo) {
  int32_t count = classInfo != nullptr ? classInfo->memberCount() : 0;
  if (count < 0) {
    count = 0;
  }
  constexpr size_t kHead = kCompactHead;
  // The object sits at the very start of the block, so freeing the object frees its values'
  // storage too. No value in it may be passed to freeValue or deleted by itself.
  void* block =
      RCObj::operator new(kHead + sizeof(AmfValue) * static_cast<size_t>(count), std::nothrow);
  if (block == nullptr) {
    return nullptr;
  }
  auto* values = reinterpret_cast<AmfValue*>(static_cast<char*>(block) + kHead);
  return new (block) GenericObject(classInfo, count, values, Compact{});
}

// The index must be in range. An object uses one of two layouts for its whole life, and inline_
// tells which.
void GenericObject::clearSealed(int32_t index) {
  if (inline_ == nullptr) {
    freeValue(sealed_[index]);
    sealed_[index] = nullptr;
    return;
  }
  // A value in the object's own storage: what freeValue does, short of freeing the value.
  AmfValue* value = inline_ + index;
  if (value->type == kMarkerString) {
    freeText(value->string);
  } else if (RCObj* object = valueObject(value)) {
    release(object);
  }
  // Marking the slot empty keeps a later clear, such as the destructor's after a failed read, from
  // letting go of the same string or object twice.
  value->type = kTypeNotSet;
  value->object = nullptr;
}

GenericObject::~GenericObject() {
  // sealedCount_ can be above 0 with neither storage present, when the public constructor ran out
  // of memory.
  if (sealed_ != nullptr || inline_ != nullptr) {
    for (int32_t i = 0; i < sealedCount_; ++i) {
      clearSealed(i);
    }
  }
  delete[] sealed_;
  for (int32_t i = 0; i < dynamicCount_; ++i) {
    freeText(dynamicNames_[i]);
    freeValue(dynamicValues_[i]);
  }
  delete[] dynamicNames_;
  delete[] dynamicValues_;
}

void GenericObject::writeSealedMembers(NativeObjectOutput& output) {
  for (int32_t i = 0; i < sealedCount_; ++i) {
    output.writeValue(sealedAt(i));
  }
}

bool GenericObject::readSealedMember(NativeObjectInput& input, const char* name) {
  int32_t index = classInfo_ != nullptr ? classInfo_->findMember(name) : -1;
  // The description may have gained names since this object was made. With 2 slots and a third
  // name added later, findMember gives 2, which has no slot here.
  if (index < 0 || index >= sealedCount_) {
    return false;
  }
  readSealedAt(input, index);
  return true;
}

void GenericObject::readSealedAt(NativeObjectInput& input, int32_t index) {
  if (inline_ == nullptr) {
    (void)readValueInto(input, sealed_[index]);  // the caller looks at the error
    return;
  }
  // As readValueInto, into the object's own storage: the slot is emptied first (a class can name
  // a member twice), and the slot stays empty when the read fails. The value was charged with the
  // object.
  clearSealed(index);
  if (!readValue(input, inline_[index])) {
    // Whatever a failed read left in the value is let go, as freeValue would, and the slot is
    // empty again.
    clearSealed(index);
  }
}

// Capacity goes 0, 2, 4, 8. Both new arrays must exist before anything is replaced, so a failure
// leaves the old arrays and their entries intact. Only pointers move; names and values stay where
// they are.
bool GenericObject::growDynamic() {
  int32_t capacity = dynamicCapacity_ == 0 ? 2 : dynamicCapacity_ * 2;
  auto* names = new (std::nothrow) char*[capacity]();
  auto* values = new (std::nothrow) AmfValue*[capacity]();
  if (names == nullptr || values == nullptr) {
    delete[] names;
    delete[] values;
    return false;
  }
  for (int32_t i = 0; i < dynamicCount_; ++i) {
    names[i] = dynamicNames_[i];
    values[i] = dynamicValues_[i];
  }
  delete[] dynamicNames_;
  delete[] dynamicValues_;
  dynamicNames_ = names;
  dynamicValues_ = values;
  dynamicCapacity_ = capacity;
  return true;
}

bool GenericObject::readDynamicMember(NativeObjectInput& input, const char* name) {
  // An object of a class without dynamic members keeps none: answering false makes the caller
  // skip the value, so the stream stays in step.
  if (classInfo_ == nullptr || !classInfo_->isDynamic()) {
    return false;
  }
  // The charge covers the text, its terminator and the block overhead: "abc" costs 3 + 1 + 32 = 36
  // bytes. On failure the answer is still true, because false would tell the caller to skip a
  // value and go on.
  if (!input.charge(std::strlen(name) + 1 + kBlockOverhead)) {
    return true;
  }
  char* copy = copyText(name);
  if (copy == nullptr) {
    input.setError(AmfReadError::OutOfMemory);
    return true;
  }
  return appendDynamic(input, copy);
}

bool GenericObject::readDynamicShared(NativeObjectInput& input, char* name) {
  if (classInfo_ == nullptr || !classInfo_->isDynamic()) {
    return false;
  }
  // The share is taken only after the dynamic check, so a refusal leaves nothing to give back.
  // From here appendDynamic owns it.
  return appendDynamic(input, shareText(name));
}

// Takes over heldName on every path, freeing it when no entry can be made. Names are not compared
// with earlier ones, so a name sent twice gives two entries.
bool GenericObject::appendDynamic(NativeObjectInput& input, char* heldName) {
  if (dynamicCount_ == dynamicCapacity_) {
    // Both arrays grow to twice their size; the old ones are freed once the entries moved.
    uint64_t grown =
        dynamicCapacity_ == 0 ? 2 : 2 * uint64_t{static_cast<uint32_t>(dynamicCapacity_)};
    // Two arrays of pointers are charged. With 8-byte pointers the first growth costs 2 * 2 * 8 +
    // 64 = 96 bytes, and growing from 4 to 8 costs 192.
    if (!input.charge(grown * 2 * sizeof(void*) + 2 * kBlockOverhead)) {
      freeText(heldName);
      return true;
    }
    if (!growDynamic()) {
      freeText(heldName);
      input.setError(AmfReadError::OutOfMemory);
      return true;
    }
  }
  // The entry is counted before its value is read, so the destructor frees the name and whatever
  // value is there even if the read fails.
  int32_t index = dynamicCount_++;
  dynamicNames_[index] = heldName;
  dynamicValues_[index] = nullptr;
  (void)readValueInto(input, dynamicValues_[index]);
  return true;
}

// Null means either no such member or an empty slot. A returned value still belongs to the object.
AmfValue* GenericObject::sealedMember(const char* name) {
  int32_t index = classInfo_ != nullptr ? classInfo_->findMember(name) : -1;
  return index >= 0 && index < sealedCount_ ? sealedAt(index) : nullptr;
}

// With two members, successive calls give the first name, the second, null, then the first again.
// A walk abandoned before the null resumes where it stopped.
const char* GenericObject::nextDynamicName() {
  ++iteration_;
  if (iteration_ < dynamicCount_) {
    return dynamicNames_[iteration_];
  }
  iteration_ = -1;
  return nullptr;
}

// Goes with the name nextDynamicName returned last; before the first call or after its null, a
// null value is written.
void GenericObject::writeCurrentDynamicValue(NativeObjectOutput& output) {
  output.writeValue(iteration_ >= 0 && iteration_ < dynamicCount_ ? dynamicValues_[iteration_]
                                                                  : nullptr);
}

AmfXML::~AmfXML() {
  if (ownsText) {
    freeText(text);
  }
}

AmfDictionary::~AmfDictionary() = default;

AmfDictionaryImpl::~AmfDictionaryImpl() {
  // Keys and values are freed apart from the nodes, so they must go before clear drops the only
  // pointers to them.
  entries_.forEach([](EntryMap::Node& node) {
    freeValue(node.key);
    freeValue(node.value);
  });
  entries_.clear();
}

// Does not look for an equal key itself: callers run remove first.
bool AmfDictionaryImpl::enter(AmfValue* key, AmfValue* value) {
  if (!entries_.insert(key, value)) {
    freeValue(key);
    freeValue(value);
    return false;
  }
  return true;
}

void AmfDictionaryImpl::readEntries(NativeObjectInput& input) {
  // The declared count only bounds the loop and reserves nothing, so a huge count costs no memory
  // until entries really arrive.
  for (uint32_t i = 0; i < declaredCount_; ++i) {
    input.peekMarker();
    if (!input.hasPendingMarker()) {
      return;
    }
    // Key, value and node, and the bucket array the map makes at its first entry or when it
    // grows (the new array is twice the old; the old goes once the nodes moved).
    uint64_t buckets = 0;
    if (entries_.allocatedBytes() == 0) {
      buckets = uint64_t{entries_.bucketCount()} * sizeof(void*) + kBlockOverhead;
    } else if (entries_.size() + 1 > entries_.bucketCount()) {
      // With 8 buckets and 8 entries, the ninth pays for 16 pointers: 2 * 8 * 8 + 32 = 160 bytes
      // at 8 bytes each. A repeated key is charged as well, since it is recognised only after
      // being read.
      buckets = 2 * uint64_t{entries_.bucketCount()} * sizeof(void*) + kBlockOverhead;
    }
    if (!input.charge(2 * (sizeof(AmfValue) + kBlockOverhead) + sizeof(EntryMap::Node) +
                      kBlockOverhead + buckets)) {
      return;
    }
    AmfValue* key = newValue();
    if (key == nullptr) {
      input.setError(AmfReadError::OutOfMemory);
      return;
    }
    if (!readValue(input, *key)) {
      freeValue(key);
      return;
    }
    AmfValue* value = nullptr;
    input.peekMarker();
    // When no marker follows the key, the entry is still stored, with a null value.
    if (input.hasPendingMarker()) {
      value = newValue();
      if (value == nullptr) {
        freeValue(key);
        input.setError(AmfReadError::OutOfMemory);
        return;
      }
      if (!readValue(input, *value)) {
        freeValue(key);
        freeValue(value);
        return;
      }
    }
    // A later equal key replaces an earlier one, key and value both. An entry that cannot be
    // stored would silently go missing: the read stops.
    remove(key);
    if (!enter(key, value)) {
      input.setError(AmfReadError::OutOfMemory);
      return;
    }
  }
}

void AmfDictionaryImpl::writeEntries(NativeObjectOutput& output) {
  entries_.forEach([&output](EntryMap::Node& node) {
    output.writeValue(node.key);
    output.writeValue(node.value);
  });
}

void AmfDictionaryImpl::set(const AmfValue* key, const AmfValue* value) {
  // The old entry is freed before anything is copied, so key and value must not point into that
  // entry, as a pointer obtained from get would. If memory then runs out, the old entry stays
  // removed.
  remove(key);
  AmfValue* keyCopy = newValue();
  if (keyCopy == nullptr) {
    return;
  }
  copyValue(keyCopy, key);
  AmfValue* valueCopy = nullptr;
  if (value != nullptr) {
    valueCopy = newValue();
    if (valueCopy == nullptr) {
      freeValue(keyCopy);
      return;
    }
    copyValue(valueCopy, value);
  }
  (void)enter(keyCopy, valueCopy);
}

void AmfDictionaryImpl::remove(const AmfValue* key) {
  // find gives the address of the pointer leading to the node, which is what unlink needs to close
  // the chain. A null link and a link to null both mean the key is absent.
  EntryMap::Node** link = entries_.find(const_cast<AmfValue*>(key));
  if (link == nullptr || *link == nullptr) {
    return;
  }
  EntryMap::Node* node = entries_.unlink(link);
  freeValue(node->key);
  freeValue(node->value);
  EntryMap::freeNode(node);
}

bool AmfDictionaryImpl::contains(const AmfValue* key) {
  EntryMap::Node** link = entries_.find(const_cast<AmfValue*>(key));
  return link != nullptr && *link != nullptr;
}

// Hands out the stored value itself, not a copy: it stays the dictionary's and is gone once the
// entry is removed or replaced. True with a null value means the key has none.
bool AmfDictionaryImpl::get(const AmfValue* key, AmfValue** out) {
  EntryMap::Node** link = entries_.find(const_cast<AmfValue*>(key));
  if (link == nullptr || *link == nullptr) {
    return false;
  }
  if (out != nullptr) {
    *out = (*link)->value;
  }
  return true;
}

}  // namespace NativeAmf
