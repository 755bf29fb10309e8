// Builds AMF3 streams of analytics records the way a player sends them: objects of one anonymous
// sealed class (key, value) whose traits and repeated strings are sent as back-references.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace analytics_streams {

struct Null {};
// A member value: text, integer, double or null.
using Value = std::variant<std::string, std::int32_t, double, Null>;

class RecordStream {
 public:
  // One record (key, value).
  RecordStream& Record(std::string_view key, const Value& value);
  // The record that ends a session (".tlm.version").
  RecordStream& Session() { return Record(".tlm.version", std::int32_t{3}); }
  // An object of its own class with the given sealed members.
  RecordStream& Object(const std::vector<std::pair<std::string, Value>>& members);
  // A top-level value that is not an object.
  RecordStream& Top(const Value& value);
  RecordStream& Raw(std::string_view bytes);
  // While on, text values are sent inline even when sent before, as a writer that does not look
  // back would: the reader then hands out the same text as distinct strings.
  RecordStream& SendValuesInline(bool on) {
    values_inline_ = on;
    return *this;
  }

  const std::string& bytes() const { return bytes_; }

 private:
  void U29(std::uint32_t value);
  void Text(std::string_view text, bool refer_back = true);
  void Put(const Value& value);
  std::uint32_t Traits(const std::vector<std::string>& names);

  std::string bytes_;
  std::map<std::string, std::uint32_t, std::less<>> strings_;
  std::uint32_t string_count_ = 0;  // entries of the reader's string table
  bool values_inline_ = false;
  std::map<std::vector<std::string>, std::uint32_t> traits_;
};

}  // namespace analytics_streams
