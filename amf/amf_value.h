// AmfValue, one decoded value, and the text helpers the library allocates its strings with.
#pragma once

#include <cstdint>

namespace NativeAmf {

class RCObj;

// AMF3 markers, as the stream carries them and as AmfValue::type keeps them.
enum AmfMarker : uint8_t {
  kMarkerUndefined = 0,
  kMarkerNull = 1,
  kMarkerFalse = 2,
  kMarkerTrue = 3,
  kMarkerInteger = 4,
  kMarkerDouble = 5,
  kMarkerString = 6,
  kMarkerXmlDocument = 7,
  kMarkerDate = 8,
  kMarkerArray = 9,
  kMarkerObject = 10,
  kMarkerXml = 11,
  kMarkerByteArray = 12,
  kMarkerVectorInt = 13,
  kMarkerVectorUint = 14,
  kMarkerVectorDouble = 15,
  kMarkerVectorObject = 16,
  kMarkerDictionary = 17,
  kMarkerLast = 17,
};

constexpr int32_t kTypeNotSet = 255;

// Payload, then the marker it was read under (255 = not set). A string payload (type 6) belongs
// to the value; an object payload (types 7 to 17) holds one reference.
struct AmfValue {
  union {
    bool boolean;
    int32_t integer;
    double number;
    char* string;
    RCObj* object;
  };
  int32_t type;

  AmfValue() : number(0), type(kTypeNotSet) { object = nullptr; }
};

// A fresh zero-filled value of type 255, or null when memory is short.
AmfValue* newValue();
// Frees an owned string, releases an object payload, then frees the value, which must come from
// newValue (values live in the library's small-block storage). Null is ignored.
void freeValue(AmfValue* value);
// Copies payload and type; a string gets its own copy, an object one more reference.
void copyValue(AmfValue* dst, const AmfValue* src);
// The value's object when its type is a complex one, else null.
RCObj* valueObject(const AmfValue* value);

// Value hashing and equality, as dictionaries key on them.
uint32_t hashValue(const AmfValue* value);
bool valuesEqual(const AmfValue* a, const AmfValue* b);

// Library strings: NUL-terminated byte strings with a hidden reference count in front, so that
// a string handed out again (a back-reference) is shared instead of copied. Every holder frees
// its hold with freeText; nobody writes into a string once it has been handed out. These return
// null when memory is short (and for a null source).
char* allocText(uint32_t length);  // room for length bytes and the NUL, content unset
char* copyText(const char* text);
char* copyBytes(const char* bytes, uint32_t length);
char* shareText(char* text);  // one more holder of the same string
// Records the length of a string made by allocText once its `length` bytes are written, so that
// textLength never scans it (the text ends at its first NUL, found while the bytes are at hand).
void keepTextLength(char* text, uint32_t length);
// strlen(text), kept with a string made by copyText, copyBytes or keepTextLength; 0 for null.
uint32_t textLength(const char* text);
void freeText(char* text);

}  // namespace NativeAmf
