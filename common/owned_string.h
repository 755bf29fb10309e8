// A heap-owned, NUL-terminated narrow (UTF-8) string: the common layer keeps paths, keys and
// values in it. Copies are deep; equality is byte-wise and case-sensitive; a null source gives
// the empty string.
#pragma once

#include <string>
#include <string_view>

class OwnedString {
 public:
  OwnedString() = default;
  OwnedString(const char* text) : bytes_(text == nullptr ? "" : text) {}  // NOLINT: implicit
  OwnedString(std::string_view text) : bytes_(text) {}                    // NOLINT: implicit
  OwnedString(std::string text) : bytes_(std::move(text)) {}              // NOLINT: implicit

  const char* c_str() const { return bytes_.c_str(); }
  std::string_view view() const { return bytes_; }
  const std::string& str() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  friend bool operator==(const OwnedString& a, const OwnedString& b) {
    return a.bytes_ == b.bytes_;
  }

 private:
  std::string bytes_;
};
