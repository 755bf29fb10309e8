// The JSON text of the dump: a pretty-printing writer (one member or element per line, two-space
// indentation) that renders straight into one buffer and, with a sink, hands the buffer out
// whenever it is full. Every piece reserves the room it can take at most and is written in place:
// no text is built apart and copied, and no byte is appended on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace AmfDump {

class Json {
 public:
  Json() = default;
  // Writes out in pieces of kChunk bytes as it goes.
  explicit Json(std::FILE* sink);
  ~Json() { flush(); }
  Json(const Json&) = delete;
  Json& operator=(const Json&) = delete;

  void open(char bracket) {
    separate();
    put(bracket);
    first_.push_back(1);
  }
  void close(char bracket) {
    bool empty = first_.back() != 0;
    first_.pop_back();
    if (!empty) {
      newline();
    }
    put(bracket);
  }
  // `quoted` is the member name with its quotes, as written: names are the dump's own words.
  void key(std::string_view quoted) {
    separate();
    char* at = room(quoted.size() + 2);
    std::memcpy(at, quoted.data(), quoted.size());
    at[quoted.size()] = ':';
    at[quoted.size() + 1] = ' ';
    used_ += quoted.size() + 2;
    afterKey_ = true;
  }
  void raw(std::string_view text) {
    separate();
    put(text);
  }
  // `length` bytes of text as a JSON string: valid UTF-8 as it is, control characters escaped,
  // and a byte that is not part of valid UTF-8 as \u00XX with the byte's value.
  void string(const char* text, size_t length) {
    separate();
    putQuoted(text, length);
  }
  void integer(int64_t value) {
    separate();
    putInteger(value);
  }
  // The shortest text that reads back the same double; NaN and infinities as the strings "NaN",
  // "Infinity" and "-Infinity".
  void number(double value);
  void boolean(bool value) { raw(value ? std::string_view("true") : std::string_view("false")); }
  // Bytes after the document, outside its structure.
  void append(std::string_view text) { put(text); }
  void flush();
  // What a writer without a sink holds, handed over; the writer is empty afterwards.
  std::string take();
  int depth() const { return static_cast<int>(first_.size()); }

 private:
  char* room(size_t bytes) {
    if (buffer_.size() - used_ < bytes) {
      makeRoom(bytes);
    }
    return buffer_.data() + used_;
  }
  void makeRoom(size_t bytes);
  void put(char c) {
    *room(1) = c;
    ++used_;
  }
  void put(std::string_view text) {
    std::memcpy(room(text.size()), text.data(), text.size());
    used_ += text.size();
  }
  void putQuoted(const char* text, size_t length);
  void putInteger(int64_t value);
  void separate() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (first_.empty()) {
      return;
    }
    if (first_.back() == 0) {
      put(',');
    }
    first_.back() = 0;
    newline();
  }
  void newline();

  static constexpr size_t kChunk = 256 * 1024;
  std::FILE* sink_ = nullptr;
  std::string buffer_;  // its size is the room; the first used_ bytes are text
  size_t used_ = 0;
  std::vector<uint8_t> first_;  // per open bracket: nothing written inside it yet
  bool afterKey_ = false;
};

}  // namespace AmfDump
