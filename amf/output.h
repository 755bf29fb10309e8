// The AMF3 writer. The library needs it even when it only decodes: arrays and object vectors keep
// their contents re-encoded, as back-references into their own tables.
#pragma once

#include <cstdint>

#include "amf/amf_value.h"

namespace NativeAmf {

class AmfArray;
class AmfBuffer;
class AmfDate;
class AmfDictionary;
class AmfXML;
class IReferenceTable;
class NativeAmfContext;
class NativeObject;
class NativeObjectInput;
class RCObj;
template <typename T>
class AmfTypedArray;

class NativeObjectOutput {
 public:
  // Strings and complex values are numbered in the context's reference table. Without a context
  // (or a table) strings are written inline and complex values, which could not be numbered and
  // so could recurse without end on a cycle, are written as null.
  explicit NativeObjectOutput(NativeAmfContext* context) : context_(context) {}
  NativeObjectOutput(const NativeObjectOutput&) = delete;
  NativeObjectOutput& operator=(const NativeObjectOutput&) = delete;

  virtual ~NativeObjectOutput();                          // 0
  virtual void write(const void* bytes, uint32_t n) = 0;  // 1
  // Called after each top-level string, null or complex value.
  virtual void valueCompleted();  // 2

  NativeAmfContext* context() const { return context_; }
  int32_t depth() const { return depth_; }
  // Top-level values written so far.
  int32_t completed() const { return completed_; }
  // True once something written was lost: bytes that did not fit, or an entry the reference
  // table could not store (whose id may name nothing). What was written since is not to be
  // trusted; a reader copying values into this output stops with OutOfMemory.
  bool writeFailed() const { return writeFailed_; }

  // U29 in 1 to 4 bytes; bits above the 29th are lost.
  void writeU29(uint32_t v);
  // Null or empty -> U29 1; a string the table knows -> its reference; else inline and numbered.
  void writeStringBody(const char* text);

  void writeNull();
  void writeBoolean(bool value);
  // Marker 4 for -2^28 .. 2^28 - 1, otherwise marker 5 and the value as a double.
  void writeInteger(int32_t value);
  void writeDouble(double value);
  void writeString(const char* text);

  // Complex writers: a null pointer writes marker 1; a value the table knows is written as a
  // back-reference, anything else is numbered and written inline.
  void writeDate(AmfDate* date);
  void writeArray(AmfArray* array);
  void writeObject(NativeObject* object);
  void writeByteArray(AmfBuffer* buffer);
  void writeXml(AmfXML* xml);
  void writeVector(AmfTypedArray<int>* vector);
  void writeVector(AmfTypedArray<unsigned>* vector);
  void writeVector(AmfTypedArray<double>* vector);
  void writeVector(AmfTypedArray<AmfArray*>* vector);
  void writeDictionary(AmfDictionary* dictionary);

  // By the value's type; undefined, a null string, a null pointer and unset values become null.
  void writeValue(const AmfValue* value);

 protected:
  void noteWriteFailed() { writeFailed_ = true; }

 private:
  class ComplexScope;
  // Looks at the table after it numbered something.
  void checkTable(const IReferenceTable* table);
  void writeByte(uint8_t byte) { write(&byte, 1); }
  void scalarWritten();
  // Writes the marker and, when the table knows the object, its reference. True when the inline
  // form must follow.
  bool beginComplex(uint8_t marker, RCObj* object, bool referenceable);
  template <typename T>
  void writeNumericVector(uint8_t marker, AmfTypedArray<T>* vector);

  NativeAmfContext* context_;
  int32_t depth_ = 0;
  int32_t completed_ = 0;
  bool writeFailed_ = false;
};

// Copies n values from input to output (the bridge between a reader and a writer). Stops at a
// marker above 17, a failed read, or an error on the input; returns the count copied.
uint32_t copyValues(NativeObjectInput& input, NativeObjectOutput& output, uint32_t n);

}  // namespace NativeAmf
