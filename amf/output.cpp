/*
 * Encodes values as AMF: a marker byte, then a variable-length header or body, with repeated
 * strings, objects and class descriptions sent as indexes into the context's reference table. The
 * writers of complex values share one path: a null value or a lacking table gives a null marker,
 * otherwise a scope raises depth_, beginComplex sends a reference or claims an id, and the body
 * follows. Ids are claimed in the order the reader will register the same values, so the order of
 * calls is part of the format. copyValues closes the circle by decoding values from an input and
 * passing them to these writers, which arrays and object vectors use for their buffered contents.
 */
#include "amf/output.h"

#include <cstring>

#include "amf/containers.h"
#include "amf/object_model.h"
#include "amf/references.h"

namespace NativeAmf {

// Counts a complex value as completed when the outermost one is left, however it is left.
class NativeObjectOutput::ComplexScope {
 public:
  // While depth_ is above zero, nested writers leave completed_ alone, so an array of ten integers
  // counts as one value.
  explicit ComplexScope(NativeObjectOutput& output) : output_(output) { ++output_.depth_; }
  ~ComplexScope() {
    if (--output_.depth_ == 0) {
      // Raised before the call below, so valueCompleted sees a count that includes the value just
      // left.
      ++output_.completed_;
      output_.valueCompleted();
    }
  }
  ComplexScope(const ComplexScope&) = delete;
  ComplexScope& operator=(const ComplexScope&) = delete;

 private:
  NativeObjectOutput& output_;
};

namespace {

// Fills the array from the last byte back, so the result does not depend on the machine's byte
// order: the double 1.0 goes out as 3F F0 followed by six zero bytes. DecodeElement in the readers
// is the inverse.
void WriteBigEndian64(NativeObjectOutput& output, uint64_t bits) {
  uint8_t bytes[8];
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<uint8_t>(bits);
    bits >>= 8;
  }
  output.write(bytes, 8);
}

void WriteDoubleBytes(NativeObjectOutput& output, double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteBigEndian64(output, bits);
}

// Null when there is no context or it has no table. Strings are then written inline each time,
// while complex values become null.
IReferenceTable* TableOf(const NativeObjectOutput& output) {
  return output.context() != nullptr ? output.context()->table : nullptr;
}

}  // namespace

NativeObjectOutput::~NativeObjectOutput() = default;

void NativeObjectOutput::valueCompleted() {}

// Called after the table's find and add calls. The flag is only set here and writing goes on;
// copyValues is where a failed store turns into an error and stops the work.
void NativeObjectOutput::checkTable(const IReferenceTable* table) {
  if (table->storeFailed()) {
    writeFailed_ = true;
  }
}

// A scalar inside a complex value belongs to the outer one, which ComplexScope counts, so only
// scalars at depth zero are counted here.
void NativeObjectOutput::scalarWritten() {
  if (depth_ == 0) {
    ++completed_;
  }
}

// Writes seven bits per byte, high bits first, with the top bit meaning that another byte follows.
// For example, 300 gives 82 2C: 300 >> 7 is 2, plus the flag, and the low seven bits are 44.
void NativeObjectOutput::writeU29(uint32_t v) {
  // Only 29 bits fit; higher ones are dropped so that they cannot spill into the flag bits.
  v &= 0x1FFFFFFF;
  uint8_t bytes[4];
  uint32_t n;
  if (v < 0x80) {
    bytes[0] = static_cast<uint8_t>(v);
    n = 1;
  } else if (v < 0x4000) {
    bytes[0] = static_cast<uint8_t>((v >> 7) | 0x80);
    bytes[1] = static_cast<uint8_t>(v & 0x7F);
    n = 2;
  } else if (v < 0x200000) {
    bytes[0] = static_cast<uint8_t>((v >> 14) | 0x80);
    bytes[1] = static_cast<uint8_t>(((v >> 7) & 0x7F) | 0x80);
    bytes[2] = static_cast<uint8_t>(v & 0x7F);
    n = 3;
  } else {
    // A fourth byte has no flag and carries eight full bits, making 7 + 7 + 7 + 8 = 29. That is
    // why the shifts here are 22, 15 and 8 rather than multiples of seven.
    bytes[0] = static_cast<uint8_t>((v >> 22) | 0x80);
    bytes[1] = static_cast<uint8_t>(((v >> 15) & 0x7F) | 0x80);
    bytes[2] = static_cast<uint8_t>(((v >> 8) & 0x7F) | 0x80);
    bytes[3] = static_cast<uint8_t>(v & 0xFF);
    n = 4;
  }
  write(bytes, n);
}

// Writes a string without its marker, as used for class names, member names and keys. The header's
// low bit tells the forms apart: id 5 is sent as 10, while a new "abc" is sent as 7 (2 * 3 + 1)
// and its three bytes.
void NativeObjectOutput::writeStringBody(const char* text) {
  if (text == nullptr || *text == '\0') {
    // The empty string is an inline length of zero and never enters the table. It takes no id, and
    // this same single byte ends the key and dynamic member lists.
    writeU29(1);
    return;
  }
  auto length = static_cast<uint32_t>(std::strlen(text));
  if (IReferenceTable* table = TableOf(*this)) {
    int32_t id = table->findString(text);
    checkTable(table);
    if (id >= 0) {
      writeU29(2 * static_cast<uint32_t>(id));
      return;
    }
    table->addString(text, length);
    checkTable(table);
  }
  writeU29(2 * length + 1);
  write(text, length);
}

void NativeObjectOutput::writeNull() {
  writeByte(kMarkerNull);
  if (depth_ == 0) {
    ++completed_;
    valueCompleted();
  }
}

void NativeObjectOutput::writeBoolean(bool value) {
  writeByte(value ? kMarkerTrue : kMarkerFalse);
  scalarWritten();
}

void NativeObjectOutput::writeInteger(int32_t value) {
  // The range of a signed 29-bit number. Values outside it, such as 268435456, go out as doubles,
  // which hold every int32_t exactly but come back with the double marker.
  if (value >= -(1 << 28) && value <= (1 << 28) - 1) {
    writeByte(kMarkerInteger);
    // Keeps the low 29 bits of the two's complement form, so -1 becomes 1FFFFFFF and is sent as
    // four FF bytes.
    writeU29(static_cast<uint32_t>(value) & 0x1FFFFFFF);
  } else {
    writeByte(kMarkerDouble);
    WriteDoubleBytes(*this, static_cast<double>(value));
  }
  scalarWritten();
}

void NativeObjectOutput::writeDouble(double value) {
  writeByte(kMarkerDouble);
  WriteDoubleBytes(*this, value);
  scalarWritten();
}

void NativeObjectOutput::writeString(const char* text) {
  writeByte(kMarkerString);
  writeStringBody(text);
  if (depth_ == 0) {
    ++completed_;
    valueCompleted();
  }
}

// Writes the marker, then either a reference (returns false, the value is finished) or nothing
// more (returns true, the caller must write the inline header and body). The table is used
// unchecked, so callers test TableOf first.
bool NativeObjectOutput::beginComplex(uint8_t marker, RCObj* object, bool referenceable) {
  IReferenceTable* table = TableOf(*this);
  writeByte(marker);
  int32_t id = table->findObject(object);
  checkTable(table);
  if (id >= 0) {
    writeU29(2 * static_cast<uint32_t>(id));
    return false;
  }
  if (referenceable) {
    // The id is taken before the body is written, so the object gets a lower id than anything
    // nested in it, and a member that points back to it is found and sent as a reference instead
    // of recursing.
    table->addObject(object);
    checkTable(table);
  } else {
    // The reader registers each inline object it reads, referenceable or not. The id is used up
    // here too, or later references would point at the wrong objects.
    table->skipObjectId();
  }
  return true;
}

void NativeObjectOutput::writeDate(AmfDate* date) {
  if (date == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (beginComplex(kMarkerDate, date, true)) {
    // An inline date has nothing to put in the header beyond the low bit, so it is the constant 1.
    writeU29(1);
    WriteDoubleBytes(*this, date->time);
  }
}

void NativeObjectOutput::writeByteArray(AmfBuffer* buffer) {
  if (buffer == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (beginComplex(kMarkerByteArray, buffer, true)) {
    writeU29(2 * buffer->size() + 1);
    write(buffer->data(), buffer->size());
  }
}

void NativeObjectOutput::writeXml(AmfXML* xml) {
  if (xml == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  // The marker carries the document flag; readXml restores it from there. Unlike writeStringBody,
  // the text is not looked up in the string table: only the XML object as a whole can be a
  // reference.
  if (beginComplex(xml->document ? kMarkerXmlDocument : kMarkerXml, xml, true)) {
    auto length = static_cast<uint32_t>(xml->text != nullptr ? std::strlen(xml->text) : 0);
    writeU29(2 * length + 1);
    write(xml->text, length);
  }
}

template <typename T>
void NativeObjectOutput::writeNumericVector(uint8_t marker, AmfTypedArray<T>* vector) {
  if (vector == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (!beginComplex(marker, vector, true)) {
    return;
  }
  // The header holds the element count, not a byte count; the fixed flag follows, then the
  // elements without markers, since the vector's marker already gives their type.
  writeU29(2 * vector->length + 1);
  writeByte(vector->fixed ? 1 : 0);
  for (uint32_t i = 0; i < vector->length; ++i) {
    T value = vector->element(i);
    if constexpr (sizeof(T) == 8) {
      uint64_t bits;
      std::memcpy(&bits, &value, sizeof bits);
      WriteBigEndian64(*this, bits);
    } else {
      uint32_t bits;
      // Copying the bit pattern lets int and unsigned share this branch: the int -2 is sent as FF
      // FF FF FE.
      std::memcpy(&bits, &value, sizeof bits);
      uint8_t bytes[4] = {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16),
                          static_cast<uint8_t>(bits >> 8), static_cast<uint8_t>(bits)};
      write(bytes, 4);
    }
  }
}

void NativeObjectOutput::writeVector(AmfTypedArray<int>* vector) {
  writeNumericVector(kMarkerVectorInt, vector);
}

void NativeObjectOutput::writeVector(AmfTypedArray<unsigned>* vector) {
  writeNumericVector(kMarkerVectorUint, vector);
}

void NativeObjectOutput::writeVector(AmfTypedArray<double>* vector) {
  writeNumericVector(kMarkerVectorDouble, vector);
}

void NativeObjectOutput::writeVector(AmfTypedArray<AmfArray*>* vector) {
  if (vector == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (!beginComplex(kMarkerVectorObject, vector, true)) {
    return;
  }
  writeU29(2 * vector->length + 1);
  writeByte(vector->fixed ? 1 : 0);
  writeStringBody(vector->typeName != nullptr ? vector->typeName : "");
  for (uint32_t i = 0; i < vector->length; ++i) {
    AmfArray* element = vector->element(i);
    if (element == nullptr) {
      writeNull();
      continue;
    }
    // Each write starts at the element's first byte, however often the vector is written.
    element->denseBuffer().rewind();
    // Each element is held as an encoded value in its array's dense buffer, so it is decoded from
    // there and encoded again against this output's table. An element with nothing to copy becomes
    // null, which keeps the number of elements equal to the header's.
    if (copyValues(element->denseBuffer(), *this, 1) != 1) {
      writeNull();
    }
  }
}

void NativeObjectOutput::writeDictionary(AmfDictionary* dictionary) {
  if (dictionary == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (beginComplex(kMarkerDictionary, dictionary, true)) {
    // The reader takes this count as the number of entries to expect, so writeEntries has to
    // produce exactly size() key and value pairs.
    writeU29(2 * dictionary->size() + 1);
    writeByte(dictionary->weakKeys() ? 1 : 0);
    dictionary->writeEntries(*this);
  }
}

void NativeObjectOutput::writeObject(NativeObject* object) {
  IReferenceTable* table = TableOf(*this);
  if (object == nullptr || table == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (!beginComplex(kMarkerObject, object, !object->notReferenceable())) {
    return;
  }
  NativeClassInfo* classInfo = object->classInfo();
  int32_t traitsId = table->findTraits(classInfo);
  if (traitsId >= 0) {
    // Low bits 01 mean an inline object with known traits: id 3 is sent as 13, and readObject gets
    // it back with v >> 2.
    writeU29(4 * static_cast<uint32_t>(traitsId) + 1);
  } else {
    if (classInfo->notReferenceable()) {
      // As with object ids, the reader stores each inline description, so an id is used up even
      // for one that is not kept.
      table->skipTraitsId();
    } else {
      table->addTraits(classInfo);
      checkTable(table);
    }
    int32_t count = classInfo->memberCount();
    // The low bits 11 mark both object and traits as inline, bit 2 stays clear because the body is
    // not externalizable, bit 3 is the dynamic flag and the rest is the member count. A dynamic
    // class with two members gives 8 + 32 + 3 = 43.
    writeU29((classInfo->isDynamic() ? 8u : 0u) | (static_cast<uint32_t>(count) << 4) | 3u);
    writeStringBody(classInfo->className());
    for (int32_t i = 0; i < count; ++i) {
      writeStringBody(classInfo->memberName(i));
    }
  }
  // Sealed values carry no names. The reader pairs them with the member names by position, so they
  // must come in memberName order, one for each name.
  object->writeSealedMembers(*this);
  if (!classInfo->isDynamic()) {
    return;
  }
  if (auto* members = dynamic_cast<IDynamicPropertyIterator*>(object)) {
    while (const char* name = members->nextDynamicName()) {
      writeStringBody(name);
      members->writeCurrentDynamicValue(*this);
    }
  }
  // Needed for each dynamic class, even when the object has no dynamic members or does not offer
  // the iterator, because the reader takes names until it meets an empty one.
  writeStringBody("");
}

void NativeObjectOutput::writeArray(AmfArray* array) {
  if (array == nullptr || TableOf(*this) == nullptr) {
    writeNull();
    return;
  }
  ComplexScope scope(*this);
  if (!beginComplex(kMarkerArray, array, true)) {
    return;
  }
  // Both buffers are rewound first, so an array written inline twice (into two writers) is
  // written whole both times.
  AmfBuffer& dense = array->denseBuffer();
  AmfBuffer& associative = array->associativeBuffer();
  dense.rewind();
  associative.rewind();
  uint32_t count = array->denseCount();
  // The dense count comes first although the dense values come last. An array with one key and two
  // dense values is sent as 5, the key, its value, the empty key, then the two values.
  writeU29(2 * count + 1);
  if (associative.size() > 0) {
    while (const char* key = array->nextKey()) {
      writeStringBody(key);
      // Keys come from nextKey and values from the associative buffer, so the two advance
      // together: one value is consumed for each key.
      if (copyValues(associative, *this, 1) != 1) {
        writeNull();
      }
    }
  }
  writeU29(1);
  copyValues(dense, *this, count);
}

// The type tag picks the writer. If the object is not of the class its tag promises, dynamic_cast
// gives null and the writer emits a null marker; tags without a case, undefined among them, also
// end as null.
void NativeObjectOutput::writeValue(const AmfValue* value) {
  if (value == nullptr) {
    writeNull();
    return;
  }
  RCObj* object = valueObject(value);
  switch (value->type) {
    case kMarkerString:
      // A null pointer and an empty string stay distinct: the first becomes a null marker, the
      // second a string of length zero.
      if (value->string == nullptr) {
        writeNull();
      } else {
        writeString(value->string);
      }
      return;
    case kMarkerFalse:
    case kMarkerTrue:
      writeBoolean(value->type == kMarkerTrue);
      return;
    case kMarkerInteger:
      writeInteger(value->integer);
      return;
    case kMarkerDouble:
      writeDouble(value->number);
      return;
    case kMarkerXmlDocument:
    case kMarkerXml:
      writeXml(dynamic_cast<AmfXML*>(object));
      return;
    case kMarkerDate:
      writeDate(dynamic_cast<AmfDate*>(object));
      return;
    case kMarkerArray:
      writeArray(dynamic_cast<AmfArray*>(object));
      return;
    case kMarkerObject:
      writeObject(dynamic_cast<NativeObject*>(object));
      return;
    case kMarkerByteArray:
      writeByteArray(dynamic_cast<AmfBuffer*>(object));
      return;
    case kMarkerVectorInt:
      writeVector(dynamic_cast<AmfTypedArray<int>*>(object));
      return;
    case kMarkerVectorUint:
      writeVector(dynamic_cast<AmfTypedArray<unsigned>*>(object));
      return;
    case kMarkerVectorDouble:
      writeVector(dynamic_cast<AmfTypedArray<double>*>(object));
      return;
    case kMarkerVectorObject:
      writeVector(dynamic_cast<AmfTypedArray<AmfArray*>*>(object));
      return;
    case kMarkerDictionary:
      writeDictionary(dynamic_cast<AmfDictionary*>(object));
      return;
    default:
      writeNull();
      return;
  }
}

namespace {

template <typename T, typename Write>
bool CopyComplex(NativeObjectInput& input, bool (NativeObjectInput::*reader)(T*&), Write write) {
  // The reader registers what it creates with the input's lookup, which owns it, so the object is
  // only borrowed here and must not be freed.
  T* object = nullptr;
  if (!(input.*reader)(object)) {
    return false;
  }
  write(object);
  return true;
}

// Each case finishes reading its value before it writes anything, so a failed read leaves the
// output without a half-written value.
bool CopyOne(NativeObjectInput& input, NativeObjectOutput& output, uint8_t marker) {
  switch (marker) {
    case kMarkerUndefined:
    case kMarkerNull: {
      char* ignored = nullptr;
      bool ok = input.readStringValue(ignored);
      freeText(ignored);
      if (ok) {
        // Undefined is written as null too, so the difference between them does not survive a
        // copy.
        output.writeNull();
      }
      return ok;
    }
    case kMarkerFalse:
    case kMarkerTrue: {
      bool value;
      if (!input.readBoolean(value)) {
        return false;
      }
      output.writeBoolean(value);
      return true;
    }
    case kMarkerInteger: {
      int32_t value;
      if (!input.readInteger(value)) {
        return false;
      }
      output.writeInteger(value);
      return true;
    }
    case kMarkerDouble: {
      double value;
      if (!input.readNumber(value)) {
        return false;
      }
      output.writeDouble(value);
      return true;
    }
    case kMarkerString: {
      char* text = nullptr;
      if (!input.readStringValue(text)) {
        return false;
      }
      // The output (an array's buffer, when the input is a stream) hashes the text into its
      // table and keeps a copy the first time: that work is charged by the text's length, so a
      // long string sent by reference many times cannot multiply it without limit.
      if (!input.charge(uint64_t{textLength(text)} + 1)) {
        freeText(text);
        return false;
      }
      output.writeString(text);
      freeText(text);
      return true;
    }
    case kMarkerXmlDocument:
    case kMarkerXml:
      return CopyComplex<AmfXML>(input, &NativeObjectInput::readXml,
                                 [&](AmfXML* x) { output.writeXml(x); });
    case kMarkerDate:
      return CopyComplex<AmfDate>(input, &NativeObjectInput::readDate,
                                  [&](AmfDate* d) { output.writeDate(d); });
    case kMarkerArray:
      return CopyComplex<AmfArray>(input, &NativeObjectInput::readArray,
                                   [&](AmfArray* a) { output.writeArray(a); });
    case kMarkerObject:
      return CopyComplex<NativeObject>(input, &NativeObjectInput::readObject,
                                       [&](NativeObject* o) { output.writeObject(o); });
    case kMarkerByteArray:
      return CopyComplex<AmfBuffer>(input, &NativeObjectInput::readByteArray,
                                    [&](AmfBuffer* b) { output.writeByteArray(b); });
    case kMarkerVectorInt:
      return CopyComplex<AmfTypedArray<int>>(input, &NativeObjectInput::readVector,
                                             [&](AmfTypedArray<int>* v) { output.writeVector(v); });
    case kMarkerVectorUint:
      return CopyComplex<AmfTypedArray<unsigned>>(
          input, &NativeObjectInput::readVector,
          [&](AmfTypedArray<unsigned>* v) { output.writeVector(v); });
    case kMarkerVectorDouble:
      return CopyComplex<AmfTypedArray<double>>(
          input, &NativeObjectInput::readVector,
          [&](AmfTypedArray<double>* v) { output.writeVector(v); });
    case kMarkerVectorObject:
      return CopyComplex<AmfTypedArray<AmfArray*>>(
          input, &NativeObjectInput::readVector,
          [&](AmfTypedArray<AmfArray*>* v) { output.writeVector(v); });
    case kMarkerDictionary:
      return CopyComplex<AmfDictionary>(input, &NativeObjectInput::readDictionary,
                                        [&](AmfDictionary* d) { output.writeDictionary(d); });
    default:
      return false;
  }
}

}  // namespace

// Copies up to n values and returns how many were copied in full; a smaller result means it
// stopped early. With n = 3 and a second value that cannot be read, the result is 1.
uint32_t copyValues(NativeObjectInput& input, NativeObjectOutput& output, uint32_t n) {
  uint32_t copied = 0;
  while (copied < n) {
    // Peeking leaves the marker pending, so the reader chosen by CopyOne still finds it as the
    // start of its value.
    input.peekMarker();
    if (!input.hasPendingMarker() || input.pendingMarker() > kMarkerLast) {
      break;
    }
    if (!CopyOne(input, output, input.pendingMarker()) || input.failed()) {
      break;
    }
    if (output.writeFailed()) {
      // What was written can no longer be read back as it was read.
      input.setError(AmfReadError::OutOfMemory);
      break;
    }
    ++copied;
  }
  return copied;
}

}  // namespace NativeAmf
