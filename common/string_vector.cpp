/*
 * Keeps heap copies of elements in an array of untyped pointers and sorts them by exchanging
 * pointers. The base class handles growth and counting and calls the derived class to copy and
 * delete elements, so it never needs their type. StringVector supplies both for OwnedString, and
 * its destructor must delete the elements before the base destructor frees the array.
 */
#include "common/string_vector.h"

#include <cstring>
#include <new>
#include <utility>

#include "platform/allocation_faults.h"

namespace SMImplementation {

PointerVector::PointerVector() {
  elements_ = new (std::nothrow) void*[capacity_];
  // A failed allocation leaves capacity 0 equal to count 0, so the first Append tries again with
  // 10 slots.
  if (elements_ == nullptr)
    capacity_ = 0;
}

PointerVector::~PointerVector() {
  delete[] elements_;
}

bool PointerVector::Append(const void* element) {
  if (count_ == capacity_) {
    std::uint32_t old_capacity = capacity_;
    std::uint32_t grown = capacity_ == 0 ? 10 : capacity_ * 2;
    void** bigger = glint::machine::AllocationFails("PointerVector")
                        ? nullptr
                        : new (std::nothrow) void*[grown];
    if (bigger == nullptr) {
      capacity_ = old_capacity;
      return false;
    }
    // Only the pointer array is replaced; the elements stay where they are, so references obtained
    // from At remain valid.
    if (count_ > 0)
      std::memcpy(bigger, elements_, count_ * sizeof(void*));
    delete[] elements_;
    elements_ = bigger;
    capacity_ = grown;
  }
  void* copy = CopyElement(element);
  if (copy == nullptr)
    return false;
  elements_[count_++] = copy;
  return true;
}

void PointerVector::DeleteAll() {
  for (std::uint32_t i = 0; i < count_; ++i)
    DeleteElement(elements_[i]);
  count_ = 0;
}

}  // namespace SMImplementation

namespace SASM {

StringVector::~StringVector() {
  DeleteAll();
}

void StringVector::DeleteElement(void* element) {
  delete static_cast<OwnedString*>(element);
}

void* StringVector::CopyElement(const void* element) {
  if (glint::machine::AllocationFails("OwnedString"))
    return nullptr;
  return new (std::nothrow) OwnedString(*static_cast<const OwnedString*>(element));
}

namespace {

using Compare = int (*)(const OwnedString&, const OwnedString&);

void QuickSort(void** items, long low, long high, Compare compare) {
  while (low < high) {
    const OwnedString pivot = *static_cast<OwnedString*>(items[low + (high - low) / 2]);
    long i = low, j = high;
    // Both scans stop at elements equal to the pivot, which keeps them inside the range.
    // Afterwards low..j holds nothing above the pivot and i..high nothing below it.
    while (i <= j) {
      while (compare(*static_cast<OwnedString*>(items[i]), pivot) < 0)
        ++i;
      while (compare(*static_cast<OwnedString*>(items[j]), pivot) > 0)
        --j;
      if (i <= j)
        std::swap(items[i++], items[j--]);
    }
    // Recurse into the smaller side and loop on the larger, so the stack stays shallow.
    if (j - low < high - i) {
      QuickSort(items, low, j, compare);
      low = i;
    } else {
      QuickSort(items, i, high, compare);
      high = j;
    }
  }
}

}  // namespace

void StringVector::Sort(Compare compare) {
  if (count_ > 1)
    QuickSort(elements_, 0, static_cast<long>(count_) - 1, compare);
}

}  // namespace SASM
