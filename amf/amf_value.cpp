#include "amf/amf_value.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "amf/hash_tables.h"
#include "amf/rc_obj.h"

namespace NativeAmf {

AmfValue* newValue() {
  return new (std::nothrow) AmfValue();
}

RCObj* valueObject(const AmfValue* value) {
  if (value == nullptr || value->type <= kMarkerString || value->type >= kTypeNotSet) {
    return nullptr;
  }
  return value->object;
}

void freeValue(AmfValue* value) {
  if (value == nullptr) {
    return;
  }
  if (value->type == kMarkerString) {
    freeText(value->string);
  } else if (RCObj* object = valueObject(value)) {
    release(object);
  }
  delete value;
}

void copyValue(AmfValue* dst, const AmfValue* src) {
  std::memcpy(static_cast<void*>(dst), static_cast<const void*>(src), sizeof(AmfValue));
  if (src->type == kMarkerString) {
    dst->string = copyText(src->string);
  } else if (RCObj* object = valueObject(src)) {
    retain(object);
  }
}

uint32_t hashValue(const AmfValue* value) {
  if (value == nullptr) {
    return 0;
  }
  char text[128];
  switch (value->type) {
    case kMarkerInteger:
      std::snprintf(text, sizeof text, "%d", value->integer);
      return StringHash(text);
    case kMarkerDouble:
      // Cut to 127 characters: large doubles print hundreds of digits.
      std::snprintf(text, sizeof text, "%f", value->number);
      return StringHash(text);
    case kMarkerString:
      return StringHash(value->string);
    case kMarkerTrue:
      return StringHash("1");
    case kMarkerFalse:
    case kMarkerUndefined:
    case kMarkerNull:
      return StringHash("0");
    default:
      return PointerHash(value->object);
  }
}

bool valuesEqual(const AmfValue* a, const AmfValue* b) {
  if (a == nullptr || b == nullptr) {
    return a == b;
  }
  auto isNothing = [](int32_t type) { return type == kMarkerUndefined || type == kMarkerNull; };
  if (a->type != b->type) {
    return isNothing(a->type) && isNothing(b->type);
  }
  switch (a->type) {
    case kMarkerUndefined:
    case kMarkerNull:
      return true;
    case kMarkerFalse:
    case kMarkerTrue:
      return a->boolean == b->boolean;
    case kMarkerInteger:
      return a->integer == b->integer;
    case kMarkerDouble:
      return a->number == b->number;
    case kMarkerString:
      if (a->string == nullptr || b->string == nullptr) {
        return a->string == b->string;
      }
      return std::strcmp(a->string, b->string) == 0;
    default:
      return a->object == b->object;
  }
}

char* copyBytes(const char* bytes, uint32_t length) {
  if (bytes == nullptr) {
    return nullptr;
  }
  char* copy = new (std::nothrow) char[size_t{length} + 1];
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, bytes, length);
  copy[length] = '\0';
  return copy;
}

char* copyText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  return copyBytes(text, static_cast<uint32_t>(std::strlen(text)));
}

void freeText(char* text) {
  delete[] text;
}

}  // namespace NativeAmf
