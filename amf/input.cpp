#include "amf/input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "amf/containers.h"
#include "amf/object_model.h"
#include "amf/rc_obj.h"
#include "amf/references.h"

namespace NativeAmf {

NativeObjectInput::NativeObjectInput(NativeAmfContext* context) : context_(context) {}

NativeObjectInput::~NativeObjectInput() = default;

void NativeObjectInput::setError(AmfReadError error) {
  if (error_ == AmfReadError::None) {
    error_ = error;
  }
}

bool NativeObjectInput::charge(uint64_t bytes) {
  charged_ += bytes;
  if (unbudgeted_ || charged_ <= kBudgetBase + kBudgetPerByte * consumed_) {
    return true;
  }
  setError(AmfReadError::OutOfMemory);
  return false;
}

bool NativeObjectInput::registerObject(RCObj* object) {
  IReferenceLookup* lookup = context_ != nullptr ? context_->lookup : nullptr;
  // An entry in the lookup's array (with room to grow by half).
  if (lookup == nullptr || !charge(2 * sizeof(void*))) {
    delete object;
    setError(lookup == nullptr ? AmfReadError::BadData : AmfReadError::OutOfMemory);
    return false;
  }
  if (!lookup->keepObject(object)) {
    // Not stored: later objects would take the wrong indices. Nothing holds it yet.
    delete object;
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  return true;
}

bool NativeObjectInput::canNest() {
  if (inProgress_.size() < kMaxNesting) {
    return true;
  }
  setError(AmfReadError::BadData);
  return false;
}

bool NativeObjectInput::readBytes(void* dest, uint32_t n) {
  if (n == 0) {
    return true;
  }
  uint32_t got = ring_ != nullptr ? ring_->read(dest, n) : read(dest, n);
  if (got != n) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  consumed_ += n;
  return true;
}

inline bool NativeObjectInput::takeByte(uint8_t& byte) {
  if (ring_ == nullptr) {
    return readBytes(&byte, 1);
  }
  if (!ring_->takeByte(byte)) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  ++consumed_;
  return true;
}

inline uint32_t NativeObjectInput::left() {
  return ring_ != nullptr ? ring_->stored_ : available();
}

void NativeObjectInput::peekMarker() {
  if (markerPending_) {
    return;
  }
  uint8_t byte;
  if (takeByte(byte)) {
    pendingMarker_ = byte;
    markerPending_ = true;
  }
}

uint8_t NativeObjectInput::readByte() {
  uint8_t byte;
  return takeByte(byte) ? byte : 0xFF;
}

uint32_t NativeObjectInput::readU29() {
  uint32_t result = 0;
  uint8_t byte;
  for (int i = 0; i < 3; ++i) {
    if (!takeByte(byte)) {
      return 0;
    }
    if ((byte & 0x80) == 0) {
      return (result << 7) | byte;
    }
    result = (result << 7) | (byte & 0x7F);
  }
  if (!takeByte(byte)) {
    return 0;
  }
  return (result << 8) | byte;
}

double NativeObjectInput::readDouble() {
  uint8_t bytes[8];
  if (available() < 8 || !readBytes(bytes, 8)) {
    setError(AmfReadError::EndOfData);
    return -1.0;
  }
  uint64_t bits = 0;
  for (uint8_t byte : bytes) {
    bits = (bits << 8) | byte;
  }
  double result;
  std::memcpy(&result, &bits, sizeof result);
  return result;
}

char* NativeObjectInput::readString() {
  uint32_t v = readU29();
  if (failed()) {
    return nullptr;
  }
  IReferenceLookup* lookup = context_ != nullptr ? context_->lookup : nullptr;
  if ((v & 1) == 0) {
    // Shared, not copied: a back-reference allocates nothing, so it costs nothing.
    char* shared = lookup != nullptr ? lookup->getString(v >> 1) : nullptr;
    if (shared == nullptr) {
      setError(AmfReadError::BadData);
    }
    return shared;
  }
  uint32_t length = v >> 1;
  if (length == 0) {
    char* empty = allocText(0);
    if (empty == nullptr) {
      setError(AmfReadError::OutOfMemory);
    } else {
      keepTextLength(empty, 0);
    }
    return empty;
  }
  if (left() < length) {
    setError(AmfReadError::EndOfData);
    return nullptr;
  }
  // The text with its header and allocation overhead, and its entry in the lookup.
  if (!charge(uint64_t{length} + 32)) {
    return nullptr;
  }
  char* text = allocText(length);
  if (text == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return nullptr;
  }
  if (!readBytes(text, length)) {
    freeText(text);
    return nullptr;
  }
  // Every user of the text asks for its length (back-references share it): found once here.
  keepTextLength(text, length);
  // The lookup shares the text rather than copying it. A string it cannot store would shift
  // every later string index, so the read stops.
  if (lookup != nullptr && !lookup->keepString(text, length)) {
    freeText(text);
    setError(AmfReadError::OutOfMemory);
    return nullptr;
  }
  return text;
}

bool NativeObjectInput::expectMarker(uint8_t& out, std::initializer_list<uint8_t> accepted) {
  if (failed()) {
    return false;
  }
  peekMarker();
  out = pendingMarker();
  if (failed()) {
    return false;
  }
  markerPending_ = false;
  pendingMarker_ = 0xFF;
  if (std::find(accepted.begin(), accepted.end(), out) == accepted.end()) {
    setError(AmfReadError::BadData);
  }
  return !failed();
}

bool NativeObjectInput::readBoolean(bool& out) {
  out = false;
  uint8_t marker;
  if (!expectMarker(marker, {kMarkerTrue, kMarkerFalse})) {
    return false;
  }
  out = marker == kMarkerTrue;
  return true;
}

namespace {

// Truncation toward zero as the x86 conversion does it: NaN and values outside the int range
// give INT32_MIN instead of undefined behaviour.
int32_t TruncateToInt(double value) {
  if (std::isnan(value) || value >= 2147483648.0 || value <= -2147483649.0) {
    return INT32_MIN;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

bool NativeObjectInput::readInteger(int32_t& out) {
  out = 0;
  uint8_t marker;
  if (!expectMarker(marker, {kMarkerInteger, kMarkerDouble})) {
    return false;
  }
  if (marker == kMarkerDouble) {
    double value = readDouble();
    if (failed()) {
      return false;
    }
    out = TruncateToInt(value);
    return true;
  }
  uint32_t v = readU29();
  if (failed()) {
    return false;
  }
  if ((v & 0x10000000u) != 0) {
    out = static_cast<int32_t>(v) - 0x20000000;
  } else {
    out = static_cast<int32_t>(v);
  }
  return true;
}

bool NativeObjectInput::readNumber(double& out) {
  out = 0;
  uint8_t marker;
  if (!expectMarker(marker, {kMarkerDouble})) {
    return false;
  }
  // A short double stores -1.0 and still reports success; the error stops every later read.
  out = readDouble();
  return true;
}

bool NativeObjectInput::readStringValue(char*& out) {
  out = nullptr;
  uint8_t marker;
  if (!expectMarker(marker, {kMarkerString, kMarkerNull, kMarkerUndefined})) {
    return false;
  }
  if (marker != kMarkerString) {
    return true;
  }
  out = readString();
  return out != nullptr;
}

DataInputBuffer::DataInputBuffer(NativeAmfContext* context, uint32_t capacity)
    : NativeObjectInput(context),
      capacity_(capacity),
      data_(new (std::nothrow) uint8_t[capacity == 0 ? 1 : capacity]) {
  if (data_ == nullptr) {
    capacity_ = 0;
  }
  ring_ = this;
}

DataInputBuffer::~DataInputBuffer() {
  delete[] data_;
}

void DataInputBuffer::endOfInput() {
  ended_ = true;
  lookAheadDue_ = true;
}

uint32_t DataInputBuffer::write(const void* src, uint32_t n) {
  if (ended_) {
    return 0;
  }
  n = std::min(n, capacity_ - stored_);
  if (n == 0) {
    return 0;
  }
  const auto* bytes = static_cast<const uint8_t*>(src);
  uint32_t first = std::min(n, capacity_ - writePosition_);
  std::memcpy(data_ + writePosition_, bytes, first);
  std::memcpy(data_, bytes + first, n - first);
  writePosition_ = (n - first) != 0 ? n - first : writePosition_ + first;
  if (writePosition_ == capacity_) {
    writePosition_ = 0;
  }
  stored_ += n;
  return n;
}

uint32_t DataInputBuffer::read(void* dest, uint32_t n) {
  if (stored_ < n || n == 0) {
    return 0;
  }
  auto* bytes = static_cast<uint8_t*>(dest);
  uint32_t first = std::min(n, capacity_ - readPosition_);
  std::memcpy(bytes, data_ + readPosition_, first);
  std::memcpy(bytes + first, data_, n - first);
  readPosition_ = (n - first) != 0 ? n - first : readPosition_ + first;
  if (readPosition_ == capacity_) {
    readPosition_ = 0;
  }
  stored_ -= n;
  return n;
}

void pushInProgress(NativeObjectInput& input, RCObj* object) {
  auto& stack = input.inProgress_;
  if (stack.capacity() == 0) {
    try {
      stack.reserve(NativeObjectInput::kMaxNesting + 1);
    } catch (const std::bad_alloc&) {
      input.setError(AmfReadError::OutOfMemory);
      return;
    }
  }
  if (stack.size() == stack.capacity()) {
    // Only a caller that ignores the nesting limit gets here.
    input.setError(AmfReadError::BadData);
    return;
  }
  stack.push_back(object);
}

void popInProgress(NativeObjectInput& input) {
  if (input.inProgress_.empty()) {
    return;
  }
  input.inProgress_.pop_back();
  if (input.inProgress_.empty() && input.group_ != nullptr) {
    input.group_->count = ~input.group_->count;
    input.group_ = nullptr;
  }
}

void noteBackReference(NativeObjectInput& input, RCObj* object) {
  auto& stack = input.inProgress_;
  bool inProgress = std::find(stack.begin(), stack.end(), object) != stack.end();
  // A finished member of the group being built is as much a cycle as an object still in
  // progress: whoever holds it now must be torn down with the group, or it would keep a pointer
  // into freed memory after the group goes.
  bool inBuildingGroup = input.group_ != nullptr && groupOf(object) == input.group_;
  if (!inProgress && !inBuildingGroup) {
    return;
  }
  // Every allocation comes first: either everyone on the stack joins, or nobody does and the
  // reader stops. A holder of a member that stayed outside the group would outlive it.
  size_t joining = static_cast<size_t>(
      std::count_if(stack.begin(), stack.end(), [](RCObj* m) { return groupOf(m) == nullptr; }));
  CycleGroup* group = input.group_;
  bool fresh = group == nullptr;
  if (fresh) {
    group = new (std::nothrow) CycleGroup();
  }
  bool ready = group != nullptr;
  if (ready) {
    try {
      group->members.reserve(group->members.size() + joining + 1);
    } catch (const std::bad_alloc&) {
      ready = false;
    }
  }
  if (!ready) {
    if (fresh) {
      delete group;
    }
    input.setError(AmfReadError::OutOfMemory);
    return;
  }
  if (fresh) {
    joinGroup(group, object);
    input.group_ = group;
  }
  for (RCObj* member : stack) {
    if (groupOf(member) == nullptr) {
      joinGroup(group, member);
    }
  }
}

namespace {

template <typename T>
bool ReadInto(NativeObjectInput& input, AmfValue& value, bool (NativeObjectInput::*reader)(T*&)) {
  T* object = nullptr;
  bool ok = (input.*reader)(object);
  value.object = object;
  return ok;
}

bool Dispatch(NativeObjectInput& input, AmfValue& value, uint8_t marker) {
  switch (marker) {
    case kMarkerUndefined:
    case kMarkerNull:
    case kMarkerString:
      return input.readStringValue(value.string);
    case kMarkerFalse:
    case kMarkerTrue:
      return input.readBoolean(value.boolean);
    case kMarkerInteger:
      return input.readInteger(value.integer);
    case kMarkerDouble:
      return input.readNumber(value.number);
    case kMarkerXmlDocument:
    case kMarkerXml:
      return ReadInto<AmfXML>(input, value, &NativeObjectInput::readXml);
    case kMarkerDate:
      return ReadInto<AmfDate>(input, value, &NativeObjectInput::readDate);
    case kMarkerArray:
      return ReadInto<AmfArray>(input, value, &NativeObjectInput::readArray);
    case kMarkerObject:
      return ReadInto<NativeObject>(input, value, &NativeObjectInput::readObject);
    case kMarkerByteArray:
      return ReadInto<AmfBuffer>(input, value, &NativeObjectInput::readByteArray);
    case kMarkerVectorInt:
      return ReadInto<AmfTypedArray<int>>(input, value, &NativeObjectInput::readVector);
    case kMarkerVectorUint:
      return ReadInto<AmfTypedArray<unsigned>>(input, value, &NativeObjectInput::readVector);
    case kMarkerVectorDouble:
      return ReadInto<AmfTypedArray<double>>(input, value, &NativeObjectInput::readVector);
    case kMarkerVectorObject:
      return ReadInto<AmfTypedArray<AmfArray*>>(input, value, &NativeObjectInput::readVector);
    case kMarkerDictionary:
      return ReadInto<AmfDictionary>(input, value, &NativeObjectInput::readDictionary);
    default:
      return false;
  }
}

}  // namespace

bool readOneValue(NativeObjectInput& input, AmfValue& value);

namespace {

// A top-level value has been read: the lookup lets go of what nothing refers back to.
void SettleTopLevel(ReferenceLookup* lookup) {
  if (lookup != nullptr) {
    lookup->dropUnreferenced();
  }
}

}  // namespace

bool readValue(NativeObjectInput& input, AmfValue& value) {
  bool topLevel = input.nesting() == 0;
  if (topLevel && input.lookAheadDue_) {
    input.lookAheadDue_ = false;
    if (auto* ring = dynamic_cast<DataInputBuffer*>(&input)) {
      input.limitedLookup_ = lookAhead(*ring);
    }
  }
  bool ok = readOneValue(input, value);
  if (topLevel) {
    SettleTopLevel(input.limitedLookup_);
  }
  return ok;
}

bool readOneValue(NativeObjectInput& input, AmfValue& value) {
  input.peekMarker();
  uint8_t marker = input.pendingMarker();
  value.type = marker;
  value.object = nullptr;
  if (!input.hasPendingMarker() || marker > kMarkerLast) {
    return false;
  }
  bool ok;
  try {
    ok = Dispatch(input, value, marker);
  } catch (const std::bad_alloc&) {
    // Whatever was being built stays registered in the lookup, which frees it.
    input.setError(AmfReadError::OutOfMemory);
    ok = false;
  }
  if (!ok && marker > kMarkerString) {
    value.object = nullptr;
  }
  if (ok && marker > kMarkerString && value.object != nullptr) {
    retain(value.object);
  }
  return ok;
}

bool readValueInto(NativeObjectInput& input, AmfValue*& slot) {
  // A slot can already be filled when a class names a member twice; its value must not leak.
  freeValue(slot);
  slot = nullptr;
  if (!input.charge(sizeof(AmfValue) + 16)) {
    return false;
  }
  AmfValue* value = newValue();
  if (value == nullptr) {
    input.setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!readValue(input, *value)) {
    freeValue(value);
    return false;
  }
  slot = value;
  return true;
}

bool skipValue(NativeObjectInput& input) {
  AmfValue value;
  bool ok = readValue(input, value);
  if (ok) {
    if (value.type == kMarkerString) {
      freeText(value.string);
    } else if (RCObj* object = valueObject(&value)) {
      release(object);
    }
  }
  return ok;
}

}  // namespace NativeAmf
