/*
 * Appends AMF3 values to a byte string as a player would send them. A record is an object with two
 * members: its class description is written first, then the member values in the same order. The
 * string and traits tables mirror those the reader builds while decoding, so a repeated text or
 * class becomes an index, and the order of calls decides which index it gets. Raw bytes bypass
 * these tables, so texts or classes inside them would shift the reader's indexes unnoticed.
 */
#include "tests/feedback_analytics/streams/record_stream.h"

#include <cstring>

namespace analytics_streams {

// Seven bits per byte, with the high bit announcing another; a fourth byte carries eight. 300
// becomes 82 2C in hex. The mask keeps 29 bits, so -1 is written as FF FF FF FF.
void RecordStream::U29(std::uint32_t value) {
  value &= 0x1FFFFFFF;
  if (value < 0x80) {
    bytes_ += static_cast<char>(value);
  } else if (value < 0x4000) {
    bytes_ += static_cast<char>(0x80 | (value >> 7));
    bytes_ += static_cast<char>(value & 0x7F);
  } else if (value < 0x200000) {
    bytes_ += static_cast<char>(0x80 | (value >> 14));
    bytes_ += static_cast<char>(0x80 | ((value >> 7) & 0x7F));
    bytes_ += static_cast<char>(value & 0x7F);
  } else {
    bytes_ += static_cast<char>(0x80 | (value >> 22));
    bytes_ += static_cast<char>(0x80 | ((value >> 15) & 0x7F));
    bytes_ += static_cast<char>(0x80 | ((value >> 8) & 0x7F));
    bytes_ += static_cast<char>(value & 0xFF);
  }
}

void RecordStream::Text(std::string_view text, bool refer_back) {
  if (text.empty()) {
    // Length 0 inline. AMF3 gives the empty string no table entry, so string_count_ must not move.
    U29(1);
    return;
  }
  auto found = strings_.find(text);
  if (refer_back && found != strings_.end()) {
    U29(found->second << 1);
    return;
  }
  // Every inline text takes the next entry of the reader's table; later references go to the
  // first one.
  std::uint32_t index = string_count_++;
  if (found == strings_.end())
    strings_.emplace(std::string(text), index);
  // The low bit tells inline from reference: 15 characters are written as 31, whereas a reference
  // to entry 15 is written as 30.
  U29((static_cast<std::uint32_t>(text.size()) << 1) | 1);
  bytes_ += text;
}

void RecordStream::Put(const Value& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    bytes_ += '\x06';
    Text(*text, !values_inline_);
  } else if (const auto* integer = std::get_if<std::int32_t>(&value)) {
    bytes_ += '\x04';
    U29(static_cast<std::uint32_t>(*integer));
  } else if (const auto* number = std::get_if<double>(&value)) {
    bytes_ += '\x05';
    unsigned char raw[8];
    std::memcpy(raw, number, 8);
    // AMF3 wants the most significant byte first; the copy in memory is little-endian, so it is
    // read backwards.
    for (int i = 7; i >= 0; --i)
      bytes_ += static_cast<char>(raw[i]);
  } else {
    bytes_ += '\x01';
  }
}

// Writes the object header: a traits back-reference when the class was sent before, else the
// inline traits (anonymous sealed class) with its member names.
std::uint32_t RecordStream::Traits(const std::vector<std::string>& names) {
  if (auto found = traits_.find(names); found != traits_.end()) {
    // Low bits 01 mean an inline object with traits sent before: index 1 gives 5.
    U29((found->second << 2) | 1);
    return found->second;
  }
  std::uint32_t index = static_cast<std::uint32_t>(traits_.size());
  traits_.emplace(names, index);
  // Low bits 0011 mean inline traits, neither externalizable nor dynamic. Two members give 0x23.
  U29((static_cast<std::uint32_t>(names.size()) << 4) | 0x03);
  Text("");
  for (const std::string& name : names)
    Text(name);
  return index;
}

RecordStream& RecordStream::Record(std::string_view key, const Value& value) {
  return Object({{"key", std::string(key)}, {"value", value}});
}

RecordStream& RecordStream::Object(const std::vector<std::pair<std::string, Value>>& members) {
  bytes_ += '\x0a';
  std::vector<std::string> names;
  for (const auto& member : members)
    names.push_back(member.first);
  Traits(names);
  for (const auto& member : members)
    Put(member.second);
  return *this;
}

RecordStream& RecordStream::Top(const Value& value) {
  Put(value);
  return *this;
}

RecordStream& RecordStream::Raw(std::string_view bytes) {
  bytes_ += bytes;
  return *this;
}

}  // namespace analytics_streams
