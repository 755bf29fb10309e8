// A growable array of element pointers whose elements the derived class owns, and the vector of
// strings that folder listings return.
#pragma once

#include <cstdint>

#include "common/owned_string.h"

namespace SMImplementation {

class PointerVector {
 public:
  PointerVector();
  virtual ~PointerVector();
  PointerVector(const PointerVector&) = delete;
  PointerVector& operator=(const PointerVector&) = delete;

  // Stores a copy of `element` (made by CopyElement). When the array is full its capacity
  // doubles; when that allocation (or the copy) fails nothing is appended, the capacity stays
  // as it was and the result is false.
  [[nodiscard]] bool Append(const void* element);
  std::uint32_t count() const { return count_; }
  std::uint32_t capacity() const { return capacity_; }

 protected:
  virtual void DeleteElement(void* element) = 0;
  virtual void* CopyElement(const void* element) = 0;
  // Deletes every element through DeleteElement; derived destructors call it, because the base
  // destructor can no longer reach the derived class.
  void DeleteAll();

  void** elements_ = nullptr;
  std::uint32_t count_ = 0;
  std::uint32_t capacity_ = 10;
};

}  // namespace SMImplementation

namespace SASM {

class StringVector : public SMImplementation::PointerVector {
 public:
  ~StringVector() override;
  [[nodiscard]] bool Append(const OwnedString& text) { return PointerVector::Append(&text); }
  const OwnedString& At(std::uint32_t index) const {
    return *static_cast<const OwnedString*>(elements_[index]);
  }
  // Sorts in place with a quicksort (middle element as pivot, elements exchanged); not stable.
  // `compare` is three-way: negative, zero or positive.
  void Sort(int (*compare)(const OwnedString&, const OwnedString&));

 protected:
  void DeleteElement(void* element) override;
  void* CopyElement(const void* element) override;
};

}  // namespace SASM
