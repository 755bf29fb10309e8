/*
 * A linear-probing hash table over string addresses: lookups and inserts start at the same home
 * slot and step forward, and since nothing is erased and half the slots stay free, a free slot
 * ends each search.
 */
#include "feedback/analytics/key_text_entries.h"

#include <cstdint>

#include "amf/amf_value.h"

EntriesByKeyTexts::~EntriesByKeyTexts() {
  for (Slot& slot : slots_) {
    for (char* text : slot.texts)
      NativeAmf::freeText(text);
  }
}

std::size_t EntriesByKeyTexts::Home(const KeyTexts& texts) const {
  std::uint64_t key = 0;
  for (const char* text : texts)
    key = (key ^ static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(text) >> 3)) *
          0x9E3779B97F4A7C15ull;
  // The product's upper bits are the best mixed; the mask needs a power-of-two slot count.
  return static_cast<std::size_t>(key >> 40) & (slots_.size() - 1);
}

const AnalyticsAggregate::iterator* EntriesByKeyTexts::Find(const KeyTexts& texts) const {
  if (slots_.empty())
    return nullptr;
  for (std::size_t i = Home(texts); slots_[i].used; i = (i + 1) & (slots_.size() - 1)) {
    // Compares addresses, not characters; the returned pointer is invalid once Remember grows the
    // table.
    if (slots_[i].texts == texts)
      return &slots_[i].entry;
  }
  return nullptr;
}

void EntriesByKeyTexts::Remember(const KeyTexts& texts, AnalyticsAggregate::iterator entry) {
  if (size_ >= kMaxRemembered || Find(texts) != nullptr)
    return;
  // The ninth key gives 18 > 16, so 16 slots become 32.
  if (2 * (size_ + 1) > slots_.size()) {
    std::vector<Slot> old(slots_.empty() ? 16 : 2 * slots_.size());
    old.swap(slots_);
    // Home depends on the slot count, so entries are placed anew, their text references moving
    // along unchanged.
    for (const Slot& slot : old) {
      if (slot.used)
        Place(slot);
    }
  }
  Slot slot{texts, entry, true};
  // Takes the references that the destructor releases.
  for (char*& text : slot.texts)
    text = NativeAmf::shareText(text);
  Place(slot);
  ++size_;
}

void EntriesByKeyTexts::Place(const Slot& slot) {
  std::size_t i = Home(slot.texts);
  while (slots_[i].used)
    i = (i + 1) & (slots_.size() - 1);
  slots_[i] = slot;
}
