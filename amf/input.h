// The reading half of the library: the abstract byte source NativeObjectInput with the reader's
// state and sticky error code, the ring buffer DataInputBuffer, the primitive and typed reads,
// and readValue, which fills an AmfValue from whatever marker comes next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "amf/amf_value.h"

namespace NativeAmf {

class AmfArray;
class AmfBuffer;
class AmfDate;
class AmfDictionary;
class AmfXML;
class DataInputBuffer;
struct CycleGroup;
class NativeAmfContext;
class NativeObject;
class RCObj;
class ReferenceLookup;
template <typename T>
class AmfTypedArray;

// Sticky reader error: once set, it stays for the life of the reader.
enum class AmfReadError : int32_t {
  None = 0,
  BadData = 1,      // marker not accepted, unresolvable or mistyped back-reference, limit passed
  EndOfData = 2,    // fewer bytes than the item needs
  OutOfMemory = 3,  // an allocation failed, a class made no instance, or the decode budget ran out
};

class NativeObjectInput {
 public:
  // Nesting of objects, arrays, object vectors and dictionaries that one reader accepts; one
  // more is BadData. Records nest one level; the limit keeps hostile nesting off the stack.
  static constexpr size_t kMaxNesting = 64;
  // Decode budget: what a decode allocates (objects and their values, strings, class
  // descriptions, table entries and buckets, container internals) may add up to at most this much
  // plus kBudgetPerByte for every byte read. Beyond it the reader fails with OutOfMemory, so no
  // stream can make the decoder allocate far beyond what it carries. A shared back-reference
  // allocates nothing and costs nothing. The figures leave room for the densest valid records
  // (an object of a few bytes takes about 150 bytes) with every object kept to the end; a decode
  // that knows its whole stream (DataInputBuffer::endOfInput) holds far less at any one time.
  static constexpr uint64_t kBudgetBase = 16ull << 20;
  static constexpr uint64_t kBudgetPerByte = 48;

  explicit NativeObjectInput(NativeAmfContext* context);
  NativeObjectInput(const NativeObjectInput&) = delete;
  NativeObjectInput& operator=(const NativeObjectInput&) = delete;

  virtual ~NativeObjectInput();
  // Copies exactly n bytes and returns n, or copies nothing and returns 0 (a DataInputBuffer;
  // an AmfBuffer copies what it has).
  virtual uint32_t read(void* dest, uint32_t n) = 0;
  virtual uint32_t available() = 0;

  AmfReadError error() const { return error_; }
  bool failed() const { return error_ != AmfReadError::None; }
  // Keeps the first error: the reader never recovers, and the first cause is the useful one.
  void setError(AmfReadError error);
  // The marker taken from the stream but not yet consumed, 0xFF when none.
  uint8_t pendingMarker() const { return markerPending_ ? pendingMarker_ : 0xFF; }
  bool hasPendingMarker() const { return markerPending_; }
  NativeAmfContext* context() const { return context_; }

  // Byte-level primitives: they read even after an error and give their failure value when the
  // bytes are missing (EndOfData).
  void peekMarker();
  uint8_t readByte();
  uint32_t readU29();
  double readDouble();
  // Reads exactly n bytes into dest (counted for the decode budget); EndOfData when short.
  [[nodiscard]] bool readBytes(void* dest, uint32_t n);
  // A string or a string back-reference; null with BadData or EndOfData. The caller owns it.
  char* readString();

  // Fails at once when the error is set; consumes the pending marker and sets BadData when it is
  // none of `accepted`. Returns whether the error is still None.
  [[nodiscard]] bool expectMarker(uint8_t& out, std::initializer_list<uint8_t> accepted);

  // Typed reads. Each stores its result in the caller's slot and reports success; markers 1 and
  // 0 give null (or a null string) with success for the complex and string reads.
  [[nodiscard]] bool readBoolean(bool& out);
  [[nodiscard]] bool readInteger(int32_t& out);
  [[nodiscard]] bool readNumber(double& out);
  [[nodiscard]] bool readStringValue(char*& out);
  [[nodiscard]] bool readObject(NativeObject*& out);
  [[nodiscard]] bool readDate(AmfDate*& out);
  [[nodiscard]] bool readXml(AmfXML*& out);
  [[nodiscard]] bool readVector(AmfTypedArray<int>*& out);
  [[nodiscard]] bool readVector(AmfTypedArray<unsigned>*& out);
  [[nodiscard]] bool readVector(AmfTypedArray<double>*& out);
  [[nodiscard]] bool readVector(AmfTypedArray<AmfArray*>*& out);
  [[nodiscard]] bool readDictionary(AmfDictionary*& out);
  [[nodiscard]] bool readArray(AmfArray*& out);
  [[nodiscard]] bool readByteArray(AmfBuffer*& out);

  // Charges `bytes` of decoded structure against the budget; OutOfMemory when it is spent.
  [[nodiscard]] bool charge(uint64_t bytes);
  uint64_t charged() const { return charged_; }
  // Bytes taken from the stream so far.
  uint64_t consumed() const { return consumed_; }
  // Enters a new complex value in the context's lookup. When it cannot be stored the object is
  // deleted (nothing else holds it yet), OutOfMemory is set and the answer is false.
  [[nodiscard]] bool registerObject(RCObj* object);
  // Lifts the budget: for readers over bytes this library wrote itself (array buffers).
  void setUnbudgeted() { unbudgeted_ = true; }
  size_t nesting() const { return inProgress_.size(); }
  CycleGroup* groupUnderConstruction() const { return group_; }

 private:
  friend void pushInProgress(NativeObjectInput& input, RCObj* object);
  friend void popInProgress(NativeObjectInput& input);
  friend void noteBackReference(NativeObjectInput& input, RCObj* object);

  friend class DataInputBuffer;
  friend bool readValue(NativeObjectInput& input, AmfValue& value);

  // One byte, through the ring directly when this reader is a DataInputBuffer; EndOfData when
  // none is left.
  bool takeByte(uint8_t& byte);
  // available(), without the virtual call for a ring.
  uint32_t left();

  template <typename T>
  bool resolveReference(uint32_t index, T*& out);
  // The start that every complex-value reader shares: the marker (`kind`, `other_kind`, null or
  // undefined), then the U29 header. Returns nullopt with `header` set when the caller goes on to
  // read an inline value; otherwise the reader's whole answer (null and undefined: true with `out`
  // null; a back-reference: resolved into `out`; a failure: false).
  template <typename T>
  std::optional<bool> beginComplexValue(uint8_t kind,
                                        uint8_t other_kind,
                                        T*& out,
                                        uint8_t& marker,
                                        uint32_t& header);
  template <typename T>
  bool readNumericVector(AmfTypedArray<T>*& out, uint8_t marker, uint8_t alternative);
  // BadData when one more level of nesting would pass kMaxNesting.
  bool canNest();

  AmfReadError error_ = AmfReadError::None;
  uint8_t pendingMarker_ = 0xFF;
  // A separate flag: 0xFF is also a byte a stream can carry, and it must stay pending like any
  // other unsupported marker.
  bool markerPending_ = false;
  NativeAmfContext* context_;
  // Complex values being decoded, innermost last. Room for kMaxNesting entries is made at the
  // first push, so that later pushes never allocate.
  std::vector<RCObj*> inProgress_;
  CycleGroup* group_ = nullptr;      // group under construction
  DataInputBuffer* ring_ = nullptr;  // this reader, when it is a DataInputBuffer
  uint64_t consumed_ = 0;
  uint64_t charged_ = 0;
  bool unbudgeted_ = false;
  // Set by DataInputBuffer::endOfInput: the first top-level read looks ahead over the stream.
  bool lookAheadDue_ = false;
  // The lookup whose retention the look-ahead limited; told after every top-level value.
  ReferenceLookup* limitedLookup_ = nullptr;
};

// Looks ahead over the bytes a ring holds (see DataInputBuffer::endOfInput) and limits the
// retention of its context's lookup; answers that lookup, or null when it keeps everything.
ReferenceLookup* lookAhead(DataInputBuffer& input);

// Byte ring of fixed capacity; the feedback service loads a whole file into one.
class DataInputBuffer : public NativeObjectInput {
 public:
  DataInputBuffer(NativeAmfContext* context, uint32_t capacity);
  ~DataInputBuffer() override;
  // Final: the reader's primitives call them directly, not through the virtual table.
  uint32_t read(void* dest, uint32_t n) final;
  uint32_t available() final { return stored_; }
  // Takes min(n, free space) bytes and returns that count (0 after endOfInput).
  uint32_t write(const void* src, uint32_t n);
  // Declares that every byte of the stream has been written; later writes take nothing. The first
  // top-level read then looks ahead once over the stream, without allocating per value, for the
  // objects that something refers back to, and the context's lookup (a ReferenceLookup) keeps
  // only those to the end: any other decoded object is freed as soon as the caller frees the
  // value that holds it. Every value and error stays what it would have been. (When the stream
  // holds something the look-ahead cannot vouch for, such as a marker the format does not have
  // inside a value, every object is kept, as without this call.)
  void endOfInput();
  bool inputEnded() const { return ended_; }

  uint32_t capacity() const { return capacity_; }
  uint32_t readPosition() const { return readPosition_; }
  uint32_t writePosition() const { return writePosition_; }

 private:
  friend class NativeObjectInput;
  friend ReferenceLookup* lookAhead(DataInputBuffer& input);

  // read(&byte, 1) without the copies.
  bool takeByte(uint8_t& byte) {
    if (stored_ == 0) {
      return false;
    }
    byte = data_[readPosition_];
    if (++readPosition_ == capacity_) {
      readPosition_ = 0;
    }
    --stored_;
    return true;
  }

  uint32_t capacity_;
  uint32_t readPosition_ = 0;
  uint32_t writePosition_ = 0;
  uint8_t* data_;
  uint32_t stored_ = 0;
  bool ended_ = false;
};

// Cycle bookkeeping of a reader (see rc_obj.h).
void pushInProgress(NativeObjectInput& input, RCObj* object);
// Removes the innermost entry; when none is left the group under construction is sealed.
void popInProgress(NativeObjectInput& input);
// Called whenever an object back-reference resolves. A reference to an object still being
// decoded, or to a member of the group being built, makes every object in progress a member of
// the reader's group. When the group cannot grow nobody joins and the reader fails with
// OutOfMemory (the caller then must not keep the reference).
void noteBackReference(NativeObjectInput& input, RCObj* object);

// Fills `value` from the next value of the stream. A marker above 17 (or none at all) fails with
// no error code and stays pending. On success an object payload holds one reference.
[[nodiscard]] bool readValue(NativeObjectInput& input, AmfValue& value);
// Reads into a fresh value stored in `slot` (freeing what the slot held); null on failure.
[[nodiscard]] bool readValueInto(NativeObjectInput& input, AmfValue*& slot);
[[nodiscard]] bool skipValue(NativeObjectInput& input);

}  // namespace NativeAmf
