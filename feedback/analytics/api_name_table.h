// The API class names a player reports, numbered by their 1-based position. The numbers are what
// daily summary files and reports carry, so the order is a data format: entries never move,
// and none is ever removed or inserted.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

inline constexpr int kApiCount = 137;

const std::array<const char*, kApiCount>& ApiNameTable();

// Name -> code (1 to kApiCount), built once from the table.
class ApiCodeMap {
 public:
  ApiCodeMap();
  // The code of `name`, or 0 when the table does not hold it.
  int Find(std::string_view name) const;

 private:
  std::map<std::string, int, std::less<>> codes_;
};
