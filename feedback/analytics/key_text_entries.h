// The aggregate entries a file's sessions went to, found again by the texts their keys were
// read from. A player sends its user agent, version and render mode once and then as
// back-references, which the reader hands out as the same shared strings; while those strings
// are held, their addresses stand for their contents, so a session's entry is found without
// comparing or copying its key.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "feedback/analytics/analytics_types.h"

class EntriesByKeyTexts {
 public:
  // User agent, player version, render mode, as library strings (null for none).
  using KeyTexts = std::array<char*, 3>;

  EntriesByKeyTexts() = default;
  EntriesByKeyTexts(const EntriesByKeyTexts&) = delete;
  EntriesByKeyTexts& operator=(const EntriesByKeyTexts&) = delete;
  ~EntriesByKeyTexts();

  // The entry remembered for these texts, or null.
  const AnalyticsAggregate::iterator* Find(const KeyTexts& texts) const;
  // Remembers the entry of the key these texts make, holding the texts until this object goes
  // so that no other string can take their addresses meanwhile. The entry must outlive this
  // object. Past kMaxRemembered keys nothing more is remembered: a stream that sends its keys
  // as new strings each time is folded by comparing texts, without this growing.
  void Remember(const KeyTexts& texts, AnalyticsAggregate::iterator entry);

  static constexpr std::size_t kMaxRemembered = 1024;

 private:
  struct Slot {
    KeyTexts texts{};
    AnalyticsAggregate::iterator entry;
    bool used = false;
  };
  std::size_t Home(const KeyTexts& texts) const;
  void Place(const Slot& slot);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};
