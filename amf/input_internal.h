// Helpers shared by the readers of the different value kinds; not part of the interface.
#pragma once

#include "amf/input.h"
#include "amf/object_model.h"
#include "amf/rc_obj.h"
#include "amf/references.h"

namespace NativeAmf {

// Resolves an object back-reference. The object must be of the kind the marker announced: a
// stream that points a marker at an object of another kind is BadData, never a wrong cast.
template <typename T>
bool NativeObjectInput::resolveReference(uint32_t index, T*& out) {
  out = nullptr;
  IReferenceLookup* lookup = context_ != nullptr ? context_->lookup : nullptr;
  RCObj* object = lookup != nullptr ? lookup->getObject(index) : nullptr;
  T* typed = dynamic_cast<T*>(object);
  if (typed == nullptr) {
    setError(AmfReadError::BadData);
    return false;
  }
  noteBackReference(*this, object);
  if (failed()) {
    return false;  // the cycle could not be recorded: whoever would hold it must not
  }
  out = typed;
  return true;
}

template <typename T>
std::optional<bool> NativeObjectInput::beginComplexValue(uint8_t kind,
                                                         uint8_t other_kind,
                                                         T*& out,
                                                         uint8_t& marker,
                                                         uint32_t& header) {
  out = nullptr;
  if (!expectMarker(marker, {kind, other_kind, kMarkerNull, kMarkerUndefined})) {
    return false;
  }
  if (marker == kMarkerNull || marker == kMarkerUndefined) {
    return true;
  }
  header = readU29();
  if (failed()) {
    return false;
  }
  if ((header & 1) == 0) {
    return resolveReference(header >> 1, out);
  }
  return std::nullopt;
}

// Keeps an object on the reader's in-progress stack for the life of the scope, so that every
// way out of a reader (errors included) pops it and seals a finished group.
class InProgressScope {
 public:
  // A push that fails (OutOfMemory on the reader) is not popped.
  InProgressScope(NativeObjectInput& input, RCObj* object) : input_(input) {
    size_t before = input.nesting();
    pushInProgress(input, object);
    pushed_ = input.nesting() > before;
  }
  ~InProgressScope() {
    if (pushed_) {
      popInProgress(input_);
    }
  }
  InProgressScope(const InProgressScope&) = delete;
  InProgressScope& operator=(const InProgressScope&) = delete;

 private:
  NativeObjectInput& input_;
  bool pushed_;
};

}  // namespace NativeAmf
