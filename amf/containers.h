// Containers that keep their contents as AMF3 bytes: the byte buffer AmfBuffer (also the byte
// array value), AmfArray and the vector of objects.
#pragma once

#include <cstdint>

#include "amf/input.h"
#include "amf/object_model.h"
#include "amf/output.h"
#include "amf/rc_obj.h"
#include "amf/references.h"

namespace NativeAmf {

// Growable byte buffer, written through its output side and read through its input side.
class AmfBuffer : public RCObj, public NativeObjectInput, public NativeObjectOutput {
 public:
  // `context` (may be null) serves both sides.
  explicit AmfBuffer(NativeAmfContext* context);
  // A read-only view of bytes owned elsewhere; writes that do not fit are dropped.
  AmfBuffer(NativeAmfContext* context, const uint8_t* bytes, uint32_t size);
  ~AmfBuffer() override;             // primary slot 0
  virtual bool borrowsData() const;  // primary slot 1

  uint32_t read(void* dest, uint32_t n) override;  // copies what there is, up to n
  uint32_t available() override { return size_ - readPosition_; }
  void write(const void* bytes, uint32_t n) override;

  NativeAmfContext* context() const { return NativeObjectInput::context(); }
  const uint8_t* data() const { return data_; }
  uint32_t size() const { return size_; }
  uint32_t capacity() const { return capacity_; }
  uint32_t readPosition() const { return readPosition_; }
  // Moves the read position back to the start and forgets a pending marker.
  void rewind();
  // Appends n bytes taken from `input` (EndOfData there when short).
  [[nodiscard]] bool appendFrom(NativeObjectInput& input, uint32_t n);

 private:
  bool reserve(uint64_t wanted);

  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t readPosition_ = 0;
  uint32_t writePosition_ = 0;
  uint8_t* data_ = nullptr;
  bool ownsData_ = true;
};

// An AMF3 array. Elements are not kept decoded but re-encoded, as they are read, into a dense
// and an associative buffer whose strings and complex values are back-references into the
// array's own lookup, which keeps and owns them.
class AmfArray : public RCObj {
 public:
  // The private context is a clone of `context` (or an empty one) whose lookup and table are
  // replaced by the array's own.
  // `valid()` is false when the private context could not be had; such an array holds nothing.
  explicit AmfArray(NativeAmfContext* context);
  ~AmfArray() override;
  bool valid() const { return context_ != nullptr; }

  uint32_t denseCount() const { return static_cast<uint32_t>(dense_.completed()); }
  AmfBuffer& denseBuffer() { return dense_; }
  AmfBuffer& associativeBuffer() { return associative_; }
  NativeAmfContext* privateContext() const { return context_; }
  AmfArrayRefLookup& lookup() { return lookup_; }
  AmfArrayRefTable& table() { return table_; }

  // Bytes the array holds beyond its own object: buffer storage, table and lookup entries and
  // buckets (the strings it keeps are counted where they are read).
  uint64_t footprint() const;

  // The next key of the associative part (owned by the array until the next call), or null at
  // the end, after which the walk starts again at the first key. The caller reads one value from
  // the associative buffer after each key.
  const char* nextKey();

 private:
  NativeAmfContext* context_;
  AmfBuffer dense_;
  AmfBuffer associative_;
  AmfArrayRefLookup lookup_;
  AmfArrayRefTable table_;
  char* currentKey_ = nullptr;
};

// What one element array of an object vector costs before anything is written into it.
uint64_t objectVectorElementCost();

// A vector of `length` objects, each element a one-value AmfArray made on `context`; null when
// memory is short.
AmfTypedArray<AmfArray*>* makeObjectVector(uint32_t length, NativeAmfContext* context);

}  // namespace NativeAmf
