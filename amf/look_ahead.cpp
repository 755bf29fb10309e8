// The look-ahead of a decode whose whole stream is known (DataInputBuffer::endOfInput): one pass
// over the bytes that follows the readers' grammar without building anything, numbers complex
// values in the order the readers register them, and notes every index a back-reference names.
// The lookup then keeps only those objects to the end of the decode.
//
// The pass must never know less than the decode: an object that the decode resolves by reference
// must have been noted. So it stops, with what it noted so far, only where the decode fails as
// well (short data, a class description or reference that does not resolve, an externalizable
// object); everything after that point is never decoded. Where the decode would go on in a way
// the pass does not follow (a marker the format does not have inside a value, a string whose
// first byte is NUL, which a reader takes for an empty name, nesting past the limit, a dictionary
// factory of the program's own) it gives up, and the lookup keeps everything.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "amf/input_internal.h"

namespace NativeAmf {

namespace {

enum class Scan {
  Ok,
  Stop,    // the decode fails here too: what was noted is complete
  Unsure,  // the pass cannot vouch for what follows: keep everything
};

// Reads the bytes a ring holds without consuming them: the run from the read position to the end
// of the array, then (when the bytes wrap) the run from its start.
class Cursor {
 public:
  Cursor(const uint8_t* data, uint32_t capacity, uint32_t position, uint32_t left) {
    uint32_t first = capacity - position < left ? capacity - position : left;
    p_ = data + position;
    end_ = p_ + first;
    second_ = data;
    secondLength_ = left - first;
  }

  uint32_t left() const { return static_cast<uint32_t>(end_ - p_) + secondLength_; }
  bool byte(uint8_t& out) {
    if (p_ == end_ && !nextRun()) {
      return false;
    }
    out = *p_++;
    return true;
  }
  bool peek(uint8_t& out) {
    if (p_ == end_ && !nextRun()) {
      return false;
    }
    out = *p_;
    return true;
  }
  bool skip(uint64_t n) {
    if (n > left()) {
      return false;
    }
    auto inRun = static_cast<uint64_t>(end_ - p_);
    if (n <= inRun) {
      p_ += n;
      return true;
    }
    n -= inRun;
    p_ = end_;
    (void)nextRun();
    p_ += n;
    return true;
  }
  bool u29(uint32_t& out) {
    out = 0;
    uint8_t b;
    for (int i = 0; i < 3; ++i) {
      if (!byte(b)) {
        return false;
      }
      if ((b & 0x80) == 0) {
        out = (out << 7) | b;
        return true;
      }
      out = (out << 7) | (b & 0x7F);
    }
    if (!byte(b)) {
      return false;
    }
    out = (out << 8) | b;
    return true;
  }

 private:
  bool nextRun() {
    if (secondLength_ == 0) {
      return false;
    }
    p_ = second_;
    end_ = second_ + secondLength_;
    secondLength_ = 0;
    return true;
  }

  const uint8_t* p_;
  const uint8_t* end_;
  const uint8_t* second_;
  uint32_t secondLength_;
};

struct TraitsShape {
  uint32_t members;
  bool dynamic;
};

class Pass {
 public:
  Pass(Cursor cursor, ReferenceLookup& lookup)
      : cursor_(cursor),
        lookup_(lookup),
        objectBase_(lookup.objectsRegistered()),
        stringBase_(lookup.stringCount()),
        traitsBase_(lookup.traitsCount()) {}

  // Scans top-level values to the end of the stream. False when the pass gave up.
  bool run() {
    uint8_t marker;
    while (cursor_.peek(marker) && marker <= kMarkerLast) {
      Scan result = value(0);
      if (result == Scan::Unsure) {
        return false;
      }
      if (result == Scan::Stop) {
        break;
      }
    }
    return true;
  }

  // The noted indices, ascending, as the lookup takes them; null when memory is short.
  uint32_t* referenced(size_t& count) const {
    count = 0;
    for (uint64_t word : marks_) {
      count += static_cast<size_t>(__builtin_popcountll(word));
    }
    auto* indices = new (std::nothrow) uint32_t[count == 0 ? 1 : count];
    if (indices == nullptr) {
      return nullptr;
    }
    size_t n = 0;
    for (size_t w = 0; w < marks_.size(); ++w) {
      for (uint64_t word = marks_[w]; word != 0; word &= word - 1) {
        auto bit = static_cast<uint64_t>(__builtin_ctzll(word));
        indices[n++] = static_cast<uint32_t>(objectBase_ + 64 * w + bit);
      }
    }
    return indices;
  }

 private:
  // A new complex value takes the next index.
  void count() {
    if (objects_ % 64 == 0) {
      marks_.push_back(0);  // bad_alloc: the caller gives up
    }
    ++objects_;
  }

  Scan note(uint32_t index) {
    if (index < objectBase_) {
      return Scan::Ok;  // registered before the pass: kept anyway
    }
    uint64_t local = index - objectBase_;
    if (local >= objects_) {
      return Scan::Stop;  // does not resolve
    }
    marks_[local / 64] |= uint64_t{1} << (local % 64);
    return Scan::Ok;
  }

  // The U29 header of a complex value; `inline_` false for a back-reference (noted).
  Scan header(uint32_t& v, bool& isInline) {
    if (!cursor_.u29(v)) {
      return Scan::Stop;
    }
    isInline = (v & 1) != 0;
    return isInline ? Scan::Ok : note(v >> 1);
  }

  // A string body; `empty` when it reads as the empty string (the end of a list of names).
  Scan string(bool& empty) {
    uint32_t v;
    if (!cursor_.u29(v)) {
      return Scan::Stop;
    }
    empty = false;
    uint32_t n = v >> 1;
    if ((v & 1) == 0) {
      if (n >= stringBase_ + strings_) {
        return Scan::Stop;
      }
      if (n < stringBase_) {
        char* text = lookup_.getString(n);
        bool nulFirst = text != nullptr && text[0] == '\0';
        freeText(text);
        if (nulFirst) {
          return Scan::Unsure;
        }
      }
      return Scan::Ok;
    }
    if (n == 0) {
      empty = true;
      return Scan::Ok;
    }
    uint8_t first;
    if (cursor_.left() < n || !cursor_.peek(first)) {
      return Scan::Stop;
    }
    if (first == 0) {
      return Scan::Unsure;
    }
    ++strings_;
    return cursor_.skip(n) ? Scan::Ok : Scan::Stop;
  }

  Scan string() {
    bool empty;
    return string(empty);
  }

  Scan values(uint64_t n, int depth) {
    for (uint64_t i = 0; i < n; ++i) {
      Scan result = value(depth);
      if (result != Scan::Ok) {
        return result;
      }
    }
    return Scan::Ok;
  }

  // Objects, arrays, object vectors and dictionaries nest; the decode refuses more than
  // kMaxNesting of them, which the pass does not try to mirror exactly.
  static bool tooDeep(int depth) {
    return static_cast<size_t>(depth) + 1 > NativeObjectInput::kMaxNesting;
  }

  Scan value(int depth) {
    uint8_t marker;
    if (!cursor_.byte(marker)) {
      return Scan::Stop;
    }
    uint32_t v = 0;
    bool isInline = false;
    switch (marker) {
      case kMarkerUndefined:
      case kMarkerNull:
      case kMarkerFalse:
      case kMarkerTrue:
        return Scan::Ok;
      case kMarkerInteger:
        return cursor_.u29(v) ? Scan::Ok : Scan::Stop;
      case kMarkerDouble:
        return cursor_.skip(8) ? Scan::Ok : Scan::Stop;
      case kMarkerString:
        return string();
      case kMarkerObject:
        return object(depth);
      case kMarkerArray:
        return array(depth);
      case kMarkerVectorObject:
        return objectVector(depth);
      case kMarkerDictionary:
        return dictionary(depth);
      default:
        break;
    }
    if (marker > kMarkerLast) {
      return Scan::Unsure;
    }
    if (Scan result = header(v, isInline); result != Scan::Ok || !isInline) {
      return result;
    }
    uint64_t length = v >> 1;
    switch (marker) {
      case kMarkerDate:
        length = 8;
        break;
      case kMarkerVectorInt:
      case kMarkerVectorUint:
      case kMarkerVectorDouble: {
        uint8_t fixed;
        if (!cursor_.byte(fixed)) {
          return Scan::Stop;
        }
        length *= marker == kMarkerVectorDouble ? 8 : 4;
        if (length > cursor_.left()) {
          return Scan::Stop;
        }
        count();  // registered before its elements
        return cursor_.skip(length) ? Scan::Ok : Scan::Stop;
      }
      default:  // XML, XML document, byte array
        break;
    }
    if (!cursor_.skip(length)) {
      return Scan::Stop;
    }
    count();  // registered once read whole
    return Scan::Ok;
  }

  Scan traits(uint32_t v, TraitsShape& shape) {
    if ((v & 3) == 1) {
      uint32_t index = v >> 2;
      if (index < traitsBase_) {
        NativeClassInfo* known = lookup_.getTraits(index);
        if (known == nullptr) {
          return Scan::Stop;
        }
        shape = {static_cast<uint32_t>(known->memberCount()), known->isDynamic()};
        return Scan::Ok;
      }
      if (index - traitsBase_ >= traits_.size()) {
        return Scan::Stop;
      }
      shape = traits_[index - traitsBase_];
      return Scan::Ok;
    }
    if ((v & 4) != 0) {
      return Scan::Stop;  // externalizable: refused
    }
    shape = {v >> 4, (v & 8) != 0};
    if (Scan result = string(); result != Scan::Ok) {
      return result;
    }
    if (shape.members > cursor_.left()) {
      return Scan::Stop;
    }
    traits_.push_back(shape);  // registered before its member names
    for (uint32_t i = 0; i < shape.members; ++i) {
      if (Scan result = string(); result != Scan::Ok) {
        return result;
      }
    }
    return Scan::Ok;
  }

  // Names, each followed by one value, up to the empty name.
  Scan namedValues(int depth) {
    for (;;) {
      bool end;
      if (Scan result = string(end); result != Scan::Ok) {
        return result;
      }
      if (end) {
        return Scan::Ok;
      }
      if (Scan result = value(depth); result != Scan::Ok) {
        return result;
      }
    }
  }

  Scan object(int depth) {
    uint32_t v;
    bool isInline;
    if (Scan result = header(v, isInline); result != Scan::Ok || !isInline) {
      return result;
    }
    TraitsShape shape{};
    if (Scan result = traits(v, shape); result != Scan::Ok) {
      return result;
    }
    if (tooDeep(depth)) {
      return Scan::Unsure;
    }
    count();
    if (Scan result = values(shape.members, depth + 1); result != Scan::Ok) {
      return result;
    }
    return shape.dynamic ? namedValues(depth + 1) : Scan::Ok;
  }

  Scan array(int depth) {
    uint32_t v;
    bool isInline;
    if (Scan result = header(v, isInline); result != Scan::Ok || !isInline) {
      return result;
    }
    if (tooDeep(depth)) {
      return Scan::Unsure;
    }
    count();
    if (Scan result = namedValues(depth + 1); result != Scan::Ok) {
      return result;
    }
    return values(v >> 1, depth + 1);
  }

  Scan objectVector(int depth) {
    uint32_t v;
    bool isInline;
    if (Scan result = header(v, isInline); result != Scan::Ok || !isInline) {
      return result;
    }
    uint8_t fixed;
    if (!cursor_.byte(fixed) || uint64_t{v >> 1} + 1 > cursor_.left()) {
      return Scan::Stop;
    }
    if (tooDeep(depth)) {
      return Scan::Unsure;
    }
    count();
    if (Scan result = string(); result != Scan::Ok) {
      return result;
    }
    return values(v >> 1, depth + 1);
  }

  Scan dictionary(int depth) {
    uint32_t v;
    bool isInline;
    if (Scan result = header(v, isInline); result != Scan::Ok || !isInline) {
      return result;
    }
    uint8_t weak;
    if (cursor_.left() < v || !cursor_.byte(weak)) {
      return Scan::Stop;
    }
    if (tooDeep(depth)) {
      return Scan::Unsure;
    }
    count();
    return values(2 * uint64_t{v >> 1}, depth + 1);
  }

  Cursor cursor_;
  ReferenceLookup& lookup_;
  size_t objectBase_;
  size_t stringBase_;
  size_t traitsBase_;
  uint64_t objects_ = 0;
  uint64_t strings_ = 0;
  std::vector<TraitsShape> traits_;
  std::vector<uint64_t> marks_;
};

}  // namespace

ReferenceLookup* lookAhead(DataInputBuffer& input) {
  NativeAmfContext* context = input.context();
  auto* lookup = context != nullptr ? dynamic_cast<ReferenceLookup*>(context->lookup) : nullptr;
  // A dictionary factory of the program's own may read its entries its own way.
  if (lookup == nullptr || lookup->limitsRetention() || context->dictionaryFactory != nullptr ||
      input.capacity_ == 0) {
    return nullptr;
  }
  try {
    Pass pass(Cursor(input.data_, input.capacity_, input.readPosition_, input.stored_), *lookup);
    if (!pass.run()) {
      return nullptr;
    }
    size_t count;
    uint32_t* referenced = pass.referenced(count);
    if (referenced == nullptr) {
      return nullptr;
    }
    lookup->limitRetention(referenced, count);
    return lookup;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the look-ahead only saves memory; without it everything is kept
  }
}

}  // namespace NativeAmf
