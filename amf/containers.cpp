/*
 * Stores AMF3 values as encoded bytes and reads arrays, byte arrays and object vectors from a
 * stream into that form. AmfBuffer keeps separate read and write positions over one block of
 * storage. AmfArray joins two such buffers through a private context that points at the array's
 * own lookup and table, so references inside the buffers resolve within that array. The readers
 * follow a common path: settle the value's header, check and charge for what it announces,
 * allocate, register the object, and hand it out once it has been read in full.
 */
#include "amf/containers.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "amf/input_internal.h"

namespace NativeAmf {

AmfBuffer::AmfBuffer(NativeAmfContext* context)
    : NativeObjectInput(context), NativeObjectOutput(context) {
  // What a buffer holds was written by this library (or handed in by the program), not taken
  // from outside input, so its reads are not budgeted.
  setUnbudgeted();
}

// Size and capacity both start at the full length, so everything is readable at once. With
// ownsData_ false, reserve does not reallocate the bytes and the destructor does not delete them.
AmfBuffer::AmfBuffer(NativeAmfContext* context, const uint8_t* bytes, uint32_t size)
    : NativeObjectInput(context),
      NativeObjectOutput(context),
      size_(size),
      capacity_(size),
      data_(const_cast<uint8_t*>(bytes)),
      ownsData_(false) {
  setUnbudgeted();
}

AmfBuffer::~AmfBuffer() {
  if (ownsData_) {
    delete[] data_;
  }
}

bool AmfBuffer::borrowsData() const {
  return !ownsData_;
}

bool AmfBuffer::reserve(uint64_t wanted) {
  if (wanted < capacity_ || !ownsData_) {
    return wanted <= capacity_;
  }
  // Grows to at least double plus 2: capacity 10 becomes 22 when 10 bytes are wanted and 100 when
  // 100 are. If doubling would pass the 32-bit limit, the exact need is tried instead.
  uint64_t grown = std::max<uint64_t>(wanted, uint64_t{capacity_} * 2 + 2);
  if (grown > UINT32_MAX) {
    grown = wanted;
  }
  if (grown > UINT32_MAX) {
    return false;
  }
  auto* fresh = new (std::nothrow) uint8_t[grown];
  if (fresh == nullptr) {
    // Growth also starts when the need just equals the capacity, so a failed allocation still
    // leaves enough room in that case.
    return wanted <= capacity_;
  }
  if (size_ != 0) {
    std::memcpy(fresh, data_, size_);
  }
  delete[] data_;
  data_ = fresh;
  capacity_ = static_cast<uint32_t>(grown);
  return true;
}

void AmfBuffer::write(const void* bytes, uint32_t n) {
  // Added in 64 bits, so a position near the 32-bit limit cannot wrap to a small end that reserve
  // would accept.
  uint64_t end = uint64_t{writePosition_} + n;
  // Grows when the write reaches or passes the capacity; a buffer that cannot grow drops what
  // does not fit, and says so to whoever checks writeFailed.
  if (!reserve(end)) {
    noteWriteFailed();
    return;
  }
  if (n == 0) {
    return;
  }
  std::memcpy(data_ + writePosition_, bytes, n);
  writePosition_ = static_cast<uint32_t>(end);
  size_ = std::max(size_, writePosition_);
}

uint32_t AmfBuffer::read(void* dest, uint32_t n) {
  uint32_t count = std::min(n, size_ - readPosition_);
  if (count != 0) {
    std::memcpy(dest, data_ + readPosition_, count);
    readPosition_ += count;
  }
  return count;
}

void AmfBuffer::rewind() {
  readPosition_ = 0;
  // A marker peeked before the rewind belongs to the old position.
  if (hasPendingMarker()) {
    uint8_t ignored;
    (void)expectMarker(ignored, {pendingMarker()});
    readPosition_ = 0;
  }
}

bool AmfBuffer::appendFrom(NativeObjectInput& input, uint32_t n) {
  uint64_t end = uint64_t{writePosition_} + n;
  if (!reserve(end)) {
    input.setError(AmfReadError::OutOfMemory);
    return false;
  }
  // Reads straight into the storage. The position and size move only afterwards, so a failed read
  // leaves the buffer's contents as they were, though its capacity may have grown.
  if (!input.readBytes(data_ + writePosition_, n)) {
    return false;
  }
  writePosition_ = static_cast<uint32_t>(end);
  size_ = std::max(size_, writePosition_);
  return true;
}

// context_ is declared first because both buffers are built on it. The private context is pointed
// at lookup_ and table_ in the body, once both are constructed, so that nothing written here is
// numbered in the caller's tables.
AmfArray::AmfArray(NativeAmfContext* context)
    : context_(context != nullptr ? context->clone()
                                  : new (std::nothrow)
                                        NativeAmfContext(nullptr, nullptr, nullptr, nullptr)),
      dense_(context_),
      associative_(context_),
      table_(&lookup_) {
  if (context_ != nullptr) {
    context_->lookup = &lookup_;
    context_->table = &table_;
  }
}

AmfArray::~AmfArray() {
  // Deleted while the lookup and table it points to still exist.
  delete context_;
  freeText(currentKey_);
  // Members go in reverse order: the table, then the lookup (each releasing what it holds),
  // then both buffers.
}

uint64_t AmfArray::footprint() const {
  constexpr uint64_t kBlockOverhead = 32;
  uint64_t bytes = uint64_t{dense_.capacity()} + associative_.capacity() + 2 * kBlockOverhead;
  bytes += table_.allocatedBytes();
  // Counts one and a half pointers per lookup entry: with 8-byte pointers, 10 entries add 8 * 10 *
  // 3 / 2 = 120 bytes.
  bytes += sizeof(void*) * (uint64_t{lookup_.stringCount()} + lookup_.objectCount()) * 3 / 2;
  return bytes;
}

const char* AmfArray::nextKey() {
  if (associative_.available() == 0) {
    associative_.rewind();
    return nullptr;
  }
  uint8_t marker;
  if (!associative_.expectMarker(marker, {kMarkerString, kMarkerNull, kMarkerUndefined}) ||
      marker != kMarkerString) {
    return nullptr;
  }
  // The old key is freed only after the new one has been read. If a value was left unread after
  // the previous key, this call would meet that value instead of a key.
  char* key = associative_.readString();
  freeText(currentKey_);
  currentKey_ = key;
  return key;
}

template <>
void AmfTypedArray<AmfArray*>::destroyElements() {
  // Element arrays belong to the vector alone: deleted outright, not released.
  for (uint32_t i = 0; elements != nullptr && i < length; ++i) {
    delete elements[i];
  }
}

uint64_t objectVectorElementCost() {
  // The array, its private context, the vector's pointer, and the allocator's share of both.
  return sizeof(AmfArray) + sizeof(NativeAmfContext) + sizeof(void*) + 64;
}

AmfTypedArray<AmfArray*>* makeObjectVector(uint32_t length, NativeAmfContext* context) {
  auto* vector = new (std::nothrow) AmfTypedArray<AmfArray*>(length);
  if (vector == nullptr || !vector->valid()) {
    delete vector;
    return nullptr;
  }
  for (uint32_t i = 0; i < length; ++i) {
    vector->elements[i] = new (std::nothrow) AmfArray(context);
    // The constructor cannot report a failed context clone, so each element is checked with
    // valid() as well as for null.
    if (vector->elements[i] == nullptr || !vector->elements[i]->valid()) {
      delete vector;
      return nullptr;
    }
  }
  return vector;
}

bool NativeObjectInput::readArray(AmfArray*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerArray, kMarkerArray, out, marker, v)) {
    return *done;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  // The low bit of an AMF3 header marks a value sent inline; the rest is the count. A header of 7
  // announces 3 dense elements.
  uint32_t denseCount = v >> 1;
  if (!canNest() || !charge(objectVectorElementCost())) {
    return false;
  }
  auto* array = new (std::nothrow) AmfArray(context_);
  if (array == nullptr || !array->valid()) {
    delete array;
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  // Registered before its contents are read: AMF3 numbers objects in the order they begin, and an
  // element may refer back to the array that holds it. From this call on, the function no longer
  // deletes the array, even when it fails.
  if (!registerObject(array)) {
    return false;
  }
  {
    InProgressScope scope(*this, array);
    // Every value copied in grows the array's buffers and tables: charged as it grows.
    uint64_t held = array->footprint();
    auto chargeGrowth = [&] {
      uint64_t now = array->footprint();
      // Only the increase is charged: a footprint going from 100 to 164 bytes costs 64, and held
      // then moves to 164 for the next step.
      if (now > held && !charge(now - held)) {
        return false;
      }
      held = now;
      return true;
    };
    while (!failed()) {
      char* key = readString();
      if (key == nullptr) {
        break;
      }
      // AMF3 sends the keyed pairs first and ends them with an empty key; the dense elements
      // follow.
      if (*key == '\0') {
        freeText(key);
        break;
      }
      array->associativeBuffer().writeString(key);
      freeText(key);
      // A key without its value would leave the pairs of the buffer out of step.
      if (copyValues(*this, array->associativeBuffer(), 1) != 1) {
        setError(AmfReadError::BadData);
      }
      (void)chargeGrowth();
    }
    for (uint32_t i = 0; i < denseCount && !failed(); ++i) {
      if (copyValues(*this, array->denseBuffer(), 1) != 1) {
        break;
      }
      (void)chargeGrowth();
    }
  }
  if (failed()) {
    return false;
  }
  out = array;
  return true;
}

bool NativeObjectInput::readByteArray(AmfBuffer*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerByteArray, kMarkerByteArray, out, marker, v)) {
    return *done;
  }
  uint32_t length = v >> 1;
  // Checked before anything is allocated, so a few bytes of input cannot announce a huge length
  // and have it reserved.
  if (available() < length) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  if (!charge(sizeof(AmfBuffer) + uint64_t{length} + 64)) {
    return false;
  }
  auto* buffer = new (std::nothrow) AmfBuffer(nullptr);
  if (buffer == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!buffer->appendFrom(*this, length)) {
    delete buffer;
    return false;
  }
  // The bytes are raw and hold no nested values, so registering after they are read does not
  // change the numbering of references.
  if (!registerObject(buffer)) {
    return false;
  }
  out = buffer;
  return true;
}

bool NativeObjectInput::readVector(AmfTypedArray<AmfArray*>*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerVectorObject, kMarkerVectorObject, out, marker, v)) {
    return *done;
  }
  uint32_t length = v >> 1;
  bool fixed = readByte() != 0;
  if (failed()) {
    return false;
  }
  // The type name and every element take at least one byte each: the announced length is
  // checked before its element arrays are made.
  if (uint64_t{length} + 1 > available()) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  if (!canNest() ||
      !charge(sizeof(AmfTypedArray<AmfArray*>) + 64 + objectVectorElementCost() * length)) {
    return false;
  }
  AmfTypedArray<AmfArray*>* vector = makeObjectVector(length, context_);
  if (vector == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  vector->fixed = fixed;
  // Registered ahead of the elements for the same reason as in readArray.
  if (!registerObject(vector)) {
    return false;
  }
  {
    InProgressScope scope(*this, vector);
    char* typeName = readString();
    if (typeName != nullptr) {
      freeText(vector->typeName);
      vector->typeName = typeName;
    }
    for (uint32_t i = 0; i < length && !failed(); ++i) {
      AmfArray* element = vector->element(i);
      // The element's base cost was charged before the vector was made; only what its value adds
      // is charged here.
      uint64_t before = element->footprint();
      if (copyValues(*this, element->denseBuffer(), 1) != 1) {
        setError(AmfReadError::BadData);
      }
      uint64_t after = element->footprint();
      if (after > before && !charge(after - before)) {
        break;
      }
    }
  }
  if (failed()) {
    return false;
  }
  out = vector;
  return true;
}

}  // namespace NativeAmf
