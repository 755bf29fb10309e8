// glint-amfdump FILE|-: prints an AMF3 stream as JSON (see README.md). Exit status 0 when every
// byte was decoded into whole values, 1 when decoding stopped early, 2 when the input could not be
// read or the command line is wrong.
#include <cstdio>
#include <string>

#include "tools/amfdump/amf_json.h"
#include "tools/cli/cli.h"

namespace {

// The feedback service refuses larger intermediate files; the tool follows the same limit so
// that what it shows is what the service would decode.
constexpr uint32_t kMaxInput = 5253120;

// The size of a regular file, or -1 when it cannot be told (a pipe).
long SizeOf(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0) {
    return -1;
  }
  long size = std::ftell(file);
  if (std::fseek(file, 0, SEEK_SET) != 0) {
    return -1;
  }
  return size;
}

// Reads the file in pieces straight into the decoder's buffer. False when it cannot be read or
// holds more than kMaxInput bytes.
bool Feed(std::FILE* file, AmfDump::StreamDump& dump) {
  uint8_t piece[65536];
  size_t total = 0;
  size_t n;
  while ((n = std::fread(piece, 1, sizeof piece, file)) > 0) {
    total += n;
    if (total > kMaxInput || dump.feed(piece, static_cast<uint32_t>(n)) != n) {
      return false;
    }
  }
  return std::ferror(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Decodes an AMF3 stream and prints it as JSON."};
  glint::tools::cli::Configure(app, "glint-amfdump");
  std::string path;
  app.add_option("FILE", path, "the stream to decode, or - for standard input")->required();
  if (auto code = glint::tools::cli::Parse(app, argc, argv))
    return *code;
  bool fromStdin = path == "-";
  std::FILE* file = fromStdin ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) {
    std::fprintf(stderr, "glint-amfdump: cannot open %s\n", path.c_str());
    return 2;
  }
  long size = fromStdin ? -1 : SizeOf(file);
  // A regular file gets a buffer of its own size; a pipe one of the largest size accepted, and one
  // byte more to tell when it holds more.
  uint32_t capacity =
      size >= 0 && size <= long{kMaxInput} ? static_cast<uint32_t>(size) : kMaxInput + 1;
  std::unique_ptr<AmfDump::StreamDump> dump;
  bool ok = size <= long{kMaxInput} && (dump = AmfDump::StreamDump::create(capacity)) != nullptr &&
            Feed(file, *dump);
  if (!fromStdin) {
    std::fclose(file);
  }
  if (!ok) {
    std::fprintf(stderr, "glint-amfdump: cannot read %s (or it exceeds %u bytes)\n", path.c_str(),
                 kMaxInput);
    return 2;
  }
  AmfDump::DumpResult result = dump->writeTo(stdout);
  return result.stoppedOnError ? 1 : 0;
}
