// Renders decoded AMF3 values as JSON in the mapping documented in tools/amfdump/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace NativeAmf {
struct AmfValue;
class DataInputBuffer;
}  // namespace NativeAmf

namespace AmfDump {

struct DumpResult {
  std::string json;             // the whole document, newline-terminated
  int32_t error = 0;            // the reader's error code when decoding stopped
  bool stoppedOnError = false;  // an error code, or a marker the format does not have
  size_t values = 0;            // top-level values decoded
};

// Decodes every top-level value of `data` with a fresh context (as the feedback service sets
// one up) and renders the lot into DumpResult::json.
DumpResult DumpStream(const uint8_t* data, size_t size);

struct ServiceContext;

// The same, for a stream fed in pieces straight into the decoder's buffer (no second copy of the
// input), and written out as it is rendered (DumpResult::json stays empty).
class StreamDump {
 public:
  // Null when a buffer of `capacity` bytes cannot be had.
  static std::unique_ptr<StreamDump> create(uint32_t capacity);
  ~StreamDump();
  // Takes what fits of the piece and returns that count.
  uint32_t feed(const uint8_t* data, uint32_t size);
  DumpResult writeTo(std::FILE* out);

 private:
  StreamDump() = default;
  std::shared_ptr<ServiceContext> service_;
  std::unique_ptr<NativeAmf::DataInputBuffer> input_;
};

// The JSON text of one decoded value on its own (ids numbered from 0 within it).
std::string RenderValue(const NativeAmf::AmfValue& value);

}  // namespace AmfDump
