/*
 * Creates, copies, compares, hashes and frees decoded values, and manages the reference-counted
 * strings they hold. A value's type decides which union member is live, so copying and freeing
 * branch on it: strings go through copyText and freeText, objects through retain and release. Each
 * library string is one block with its holder count and length in front of the characters;
 * allocText starts the count at 1 and the last freeText deletes the block.
 */
#include "amf/amf_value.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "amf/hash_tables.h"
#include "amf/rc_obj.h"
#include "amf/small_blocks.h"

namespace NativeAmf {

AmfValue* newValue() {
  void* block = allocateBlock(sizeof(AmfValue));
  return block != nullptr ? new (block) AmfValue() : nullptr;
}

// Only types above 6 and below 255 are taken to hold an object. For the others the union may hold
// a number or text, which must not be read as an object pointer.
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
  value->~AmfValue();
  freeBlock(value);
}

void copyValue(AmfValue* dst, const AmfValue* src) {
  // The raw copy leaves both values with the same string or object pointer until the next lines
  // give dst its own hold. What dst held before is overwritten, not released.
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
    // Undefined and null must share a hash because valuesEqual treats them as equal. False and
    // integer 0 land there too, and the type check in valuesEqual keeps them apart.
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
    // Objects compare by identity, which matches hashing them by pointer.
    default:
      return a->object == b->object;
  }
}

namespace {

// Kept in front of every library string; 8 bytes keep the text aligned as new[] would.
struct TextHeader {
  uint32_t holders;
  uint32_t lengthPlusOne;  // strlen + 1 once known, 0 before
};

TextHeader* HeaderOf(char* text) {
  return reinterpret_cast<TextHeader*>(text - sizeof(TextHeader));
}

const TextHeader* HeaderOf(const char* text) {
  return reinterpret_cast<const TextHeader*>(text - sizeof(TextHeader));
}

}  // namespace

char* allocText(uint32_t length) {
  // One block holds header, characters and NUL: a length of 5 takes 8 + 5 + 1 = 14 bytes, and the
  // text starts 8 bytes in.
  char* block = new (std::nothrow) char[sizeof(TextHeader) + size_t{length} + 1];
  if (block == nullptr) {
    return nullptr;
  }
  auto* header = reinterpret_cast<TextHeader*>(block);
  header->holders = 1;
  header->lengthPlusOne = 0;
  char* text = block + sizeof(TextHeader);
  text[length] = '\0';
  return text;
}

char* shareText(char* text) {
  if (text != nullptr) {
    ++HeaderOf(text)->holders;
  }
  return text;
}

char* copyBytes(const char* bytes, uint32_t length) {
  if (bytes == nullptr) {
    return nullptr;
  }
  char* copy = allocText(length);
  if (copy == nullptr) {
    return nullptr;
  }
  std::memcpy(copy, bytes, length);
  keepTextLength(copy, length);
  return copy;
}

void keepTextLength(char* text, uint32_t length) {
  text[length] = '\0';
  // The text ends at the first NUL, which is found cheaply while the bytes are at hand.
  const void* nul = std::memchr(text, '\0', length);
  uint32_t textEnd =
      nul == nullptr ? length : static_cast<uint32_t>(static_cast<const char*>(nul) - text);
  // Stored one higher so that 0 can mean unknown: for the five bytes a, b, NUL, c, d this keeps 3
  // and textLength answers 2; an empty text keeps 1.
  HeaderOf(text)->lengthPlusOne = textEnd + 1;
}

char* copyText(const char* text) {
  if (text == nullptr) {
    return nullptr;
  }
  return copyBytes(text, static_cast<uint32_t>(std::strlen(text)));
}

uint32_t textLength(const char* text) {
  if (text == nullptr) {
    return 0;
  }
  uint32_t known = HeaderOf(text)->lengthPlusOne;
  return known != 0 ? known - 1 : static_cast<uint32_t>(std::strlen(text));
}

void freeText(char* text) {
  if (text != nullptr && --HeaderOf(text)->holders == 0) {
    // The block begins at the header, so delete[] needs that address and not the text's.
    delete[] reinterpret_cast<char*>(HeaderOf(text));
  }
}

}  // namespace NativeAmf
