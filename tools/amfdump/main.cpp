// glint-amfdump FILE|-: prints an AMF3 stream as JSON (see README.md). Exit status 0 when the
// stream decoded to its end, 1 when decoding stopped on an error, 2 when the input could not be
// read.
#include <cstdio>
#include <cstring>
#include <vector>

#include "tools/amfdump/amf_json.h"

namespace {

// The feedback service refuses larger intermediate files; the tool follows the same limit so
// that what it shows is what the service would decode.
constexpr size_t kMaxInput = 5253120;

bool ReadAll(std::FILE* file, std::vector<uint8_t>& data) {
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0) {
    data.insert(data.end(), chunk, chunk + n);
    if (data.size() > kMaxInput) {
      return false;
    }
  }
  return std::ferror(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: glint-amfdump FILE|-\n");
    return 2;
  }
  bool fromStdin = std::strcmp(argv[1], "-") == 0;
  std::FILE* file = fromStdin ? stdin : std::fopen(argv[1], "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "glint-amfdump: cannot open %s\n", argv[1]);
    return 2;
  }
  std::vector<uint8_t> data;
  bool ok = ReadAll(file, data);
  if (!fromStdin) {
    std::fclose(file);
  }
  if (!ok) {
    std::fprintf(stderr, "glint-amfdump: cannot read %s (or it exceeds %zu bytes)\n", argv[1],
                 kMaxInput);
    return 2;
  }
  AmfDump::DumpResult result = AmfDump::DumpStream(data.data(), data.size());
  std::fwrite(result.json.data(), 1, result.json.size(), stdout);
  return result.stoppedOnError ? 1 : 0;
}
