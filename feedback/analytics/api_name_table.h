// The API class names a player reports, numbered by their 1-based position. The numbers are what
// daily summary files and reports carry, so the order is a data format: entries never move,
// and none is ever removed or inserted.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

inline constexpr int kApiCount = 137;

const std::array<const char*, kApiCount>& ApiNameTable();

// Name -> code (1 to kApiCount), built once from the table.
class ApiCodeMap {
 public:
  ApiCodeMap();
  // The code of `name`, or 0 when the table does not hold it.
  int Find(std::string_view name) const;

 private:
  // Hashed: every API record of a stream is looked up, and the names share long prefixes that
  // make ordered comparisons slow. The views point into the constant table.
  std::unordered_map<std::string_view, int> codes_;
};
