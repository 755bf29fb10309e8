// Readers of objects, dates, XML, numeric vectors and dictionaries.
#include <cstring>
#include <new>
#include <typeinfo>

#include "amf/input_internal.h"

namespace NativeAmf {

namespace {

// Reads the inline traits of an object whose header is v and enters the description in the
// lookup before its member names are read (members may refer to it). Null on failure.
NativeClassInfo* ReadInlineTraits(NativeObjectInput& input, uint32_t v) {
  // Externalizable objects (bit 2) carry a body only their class can read; nothing after the
  // class name could be decoded reliably, so they are refused rather than misread.
  if ((v & 4) != 0) {
    input.setError(AmfReadError::BadData);
    return nullptr;
  }
  bool dynamic = (v & 8) != 0;
  auto capacity = static_cast<int32_t>(v >> 4);
  char* name = input.readString();
  if (name == nullptr) {
    return nullptr;
  }
  // Every member name takes at least one byte: a count beyond the bytes left is short data, found
  // before the names array is allocated.
  if (static_cast<uint32_t>(capacity) > input.available()) {
    freeText(name);
    input.setError(AmfReadError::EndOfData);
    return nullptr;
  }
  // The description, its names array, and the index a class of many members gets on first use.
  uint64_t cost = sizeof(GenericObjectClassInfo) + 16 + uint64_t{sizeof(char*)} * capacity;
  if (capacity > 16) {
    cost += 48 * uint64_t{static_cast<uint32_t>(capacity)};
  }
  if (!input.charge(cost)) {
    freeText(name);
    return nullptr;
  }
  NativeAmfContext* context = input.context();
  ClassList* classes = context != nullptr ? context->classList : nullptr;
  NativeClassInfo* registered = classes != nullptr ? classes->findClass(name) : nullptr;
  NativeDynamicClassInfo* info;
  if (registered != nullptr) {
    freeText(name);
    info = new (std::nothrow) NativeClassInfoWrapper(registered, capacity, dynamic);
  } else {
    info = new (std::nothrow) GenericObjectClassInfo(name, capacity, dynamic);
    if (info == nullptr) {
      freeText(name);
    }
  }
  if (info == nullptr || !info->valid()) {
    delete info;
    input.setError(AmfReadError::OutOfMemory);
    return nullptr;
  }
  // Stored before its member names are read. A description that cannot be stored is gone (the
  // lookup owns it either way) and must not be used: the read stops.
  if (!context->lookup->keepTraits(info)) {
    input.setError(AmfReadError::OutOfMemory);
    return nullptr;
  }
  for (int32_t i = 0; i < capacity; ++i) {
    char* member = input.readString();
    if (member == nullptr) {
      return nullptr;
    }
    if (!info->addMemberName(member)) {
      freeText(member);
    }
  }
  return info;
}

// `genericClass` and `generic`: the same class and object when the class is a
// GenericObjectClassInfo and so the object one of its GenericObjects; null otherwise.
void ReadMembers(NativeObjectInput& input,
                 NativeClassInfo* classInfo,
                 NativeObject* object,
                 const GenericObjectClassInfo* genericClass,
                 GenericObject* generic) {
  int32_t count = classInfo->memberCount();
  if (generic != nullptr) {
    // What readSealedMember does, without the virtual calls and the search by name.
    for (int32_t i = 0; i < count && !input.failed(); ++i) {
      generic->readSealedAt(input, genericClass->firstMemberNamedAs(i));
    }
  }
  for (int32_t i = 0; generic == nullptr && i < count && !input.failed(); ++i) {
    const char* name = classInfo->memberName(i);
    if (name == nullptr) {
      input.setError(AmfReadError::BadData);
      return;
    }
    if (!object->readSealedMember(input, name) && !input.failed()) {
      (void)skipValue(input);
    }
  }
  if (input.failed() || !classInfo->isDynamic()) {
    return;
  }
  for (;;) {
    char* name = input.readString();
    if (name == nullptr) {
      return;
    }
    if (*name == '\0') {
      freeText(name);
      return;
    }
    // The library's own objects share the name instead of copying it.
    bool read = generic != nullptr ? generic->readDynamicShared(input, name)
                                   : object->readDynamicMember(input, name);
    if (!read && !input.failed()) {
      (void)skipValue(input);
    }
    freeText(name);
    if (input.failed()) {
      return;
    }
  }
}

}  // namespace

bool NativeObjectInput::readObject(NativeObject*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerObject, kMarkerObject, out, marker, v)) {
    return *done;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  NativeClassInfo* classInfo;
  if ((v & 3) == 1) {
    classInfo = context_->lookup->getTraits(v >> 2);
    if (classInfo == nullptr) {
      setError(AmfReadError::BadData);
      return false;
    }
  } else {
    classInfo = ReadInlineTraits(*this, v);
    if (classInfo == nullptr) {
      return false;
    }
  }
  if (!canNest() || !charge(GenericObject::allocationSize(classInfo->memberCount()))) {
    return false;
  }
  NativeObject* object = classInfo->createInstance(context_);
  if (object == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!registerObject(object)) {
    return false;
  }
  {
    InProgressScope scope(*this, object);
    // Exactly the final class GenericObjectClassInfo: its instances are GenericObjects.
    auto* genericClass = typeid(*classInfo) == typeid(GenericObjectClassInfo)
                             ? static_cast<GenericObjectClassInfo*>(classInfo)
                             : nullptr;
    ReadMembers(*this, classInfo, object, genericClass,
                genericClass != nullptr ? static_cast<GenericObject*>(object) : nullptr);
  }
  // On failure the object stays registered in the lookup, which frees it.
  if (failed()) {
    return false;
  }
  out = object;
  return true;
}

bool NativeObjectInput::readDate(AmfDate*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerDate, kMarkerDate, out, marker, v)) {
    return *done;
  }
  double time = readDouble();
  if (failed() || !charge(sizeof(AmfDate) + 32)) {
    return false;
  }
  auto* date = new (std::nothrow) AmfDate(time);
  if (date == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!registerObject(date)) {
    return false;
  }
  out = date;
  return true;
}

bool NativeObjectInput::readXml(AmfXML*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerXmlDocument, kMarkerXml, out, marker, v)) {
    return *done;
  }
  uint32_t length = v >> 1;
  if (available() < length) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  if (!charge(uint64_t{length} + sizeof(AmfXML) + 64)) {
    return false;
  }
  char* text = allocText(length);
  if (text == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!readBytes(text, length)) {
    freeText(text);
    return false;
  }
  text[length] = '\0';
  auto* xml = new (std::nothrow) AmfXML(text, marker == kMarkerXmlDocument);
  if (xml == nullptr) {
    freeText(text);
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!registerObject(xml)) {
    return false;
  }
  out = xml;
  return true;
}

namespace {

template <typename T>
T DecodeElement(const uint8_t* bytes) {
  if constexpr (sizeof(T) == 8) {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) {
      bits = (bits << 8) | bytes[i];
    }
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  } else {
    uint32_t bits = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) |
                    (uint32_t{bytes[2]} << 8) | bytes[3];
    T value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
}

}  // namespace

template <typename T>
bool NativeObjectInput::readNumericVector(AmfTypedArray<T>*& out,
                                          uint8_t marker,
                                          uint8_t alternative) {
  uint8_t found;
  uint32_t v;
  if (auto done = beginComplexValue(marker, alternative, out, found, v)) {
    return *done;
  }
  uint32_t length = v >> 1;
  bool fixed = readByte() != 0;
  if (failed()) {
    return false;
  }
  // The elements must all be there before anything is allocated for them: the length is the
  // stream's word, up to 2^28.
  constexpr uint32_t kWireSize = sizeof(T) == 8 ? 8 : 4;
  if (uint64_t{available()} < uint64_t{kWireSize} * length) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  if (!charge(sizeof(AmfTypedArray<T>) + 64 + uint64_t{sizeof(T)} * length)) {
    return false;
  }
  auto* vector = new (std::nothrow) AmfTypedArray<T>(length);
  if (vector == nullptr || !vector->valid()) {
    delete vector;
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  vector->fixed = fixed;
  if (!registerObject(vector)) {
    return false;
  }
  uint8_t bytes[8];
  for (uint32_t i = 0; i < length; ++i) {
    if (!readBytes(bytes, kWireSize)) {
      return false;
    }
    vector->element(i) = DecodeElement<T>(bytes);
  }
  out = vector;
  return true;
}

bool NativeObjectInput::readVector(AmfTypedArray<int>*& out) {
  return readNumericVector(out, kMarkerVectorInt, kMarkerVectorUint);
}

bool NativeObjectInput::readVector(AmfTypedArray<unsigned>*& out) {
  return readNumericVector(out, kMarkerVectorUint, kMarkerVectorInt);
}

bool NativeObjectInput::readVector(AmfTypedArray<double>*& out) {
  return readNumericVector(out, kMarkerVectorDouble, kMarkerVectorDouble);
}

bool NativeObjectInput::readDictionary(AmfDictionary*& out) {
  uint8_t marker;
  uint32_t v;
  if (auto done = beginComplexValue(kMarkerDictionary, kMarkerDictionary, out, marker, v)) {
    return *done;
  }
  uint32_t count = v >> 1;
  // At least two marker bytes per entry and the flag byte.
  if (available() < v) {
    setError(AmfReadError::EndOfData);
    return false;
  }
  bool weakKeys = readByte() != 0;
  if (failed() || !canNest() || !charge(sizeof(AmfDictionaryImpl) + 32)) {
    return false;
  }
  if (context_ == nullptr || context_->lookup == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  AmfDictionary* dictionary = context_->dictionaryFactory != nullptr
                                  ? context_->dictionaryFactory->create(count, weakKeys, context_)
                                  : new (std::nothrow) AmfDictionaryImpl(count, weakKeys);
  if (dictionary == nullptr) {
    setError(AmfReadError::OutOfMemory);
    return false;
  }
  if (!registerObject(dictionary)) {
    return false;
  }
  {
    InProgressScope scope(*this, dictionary);
    dictionary->readEntries(*this);
  }
  if (failed()) {
    return false;
  }
  out = dictionary;
  return true;
}

}  // namespace NativeAmf
