// Renders decoded AMF3 values as JSON in the mapping documented in tools/amfdump/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace NativeAmf {
struct AmfValue;
}

namespace AmfDump {

struct DumpResult {
  std::string json;             // the whole document, newline-terminated
  int32_t error = 0;            // the reader's error code when decoding stopped
  bool stoppedOnError = false;  // an error code, or a marker the format does not have
  size_t values = 0;            // top-level values decoded
};

// Decodes every top-level value of `data` with a fresh context (as the feedback service sets
// one up) and renders the lot.
DumpResult DumpStream(const uint8_t* data, size_t size);

// The JSON text of one decoded value on its own (ids numbered from 0 within it).
std::string RenderValue(const NativeAmf::AmfValue& value);

}  // namespace AmfDump
