// Fuzz target over the AMF3 reader: decodes every top-level value, walks each one the way the
// dump tool does (arrays and vectors re-read from their buffers, dictionaries, cycles), and
// writes each one back out through a writer that shares one reference table. The same bytes are
// also decoded with and without the whole stream declared first: the two decodes must give the
// same values and the same error, or the look-ahead let go of an object the stream still needed.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "amf/amf.h"
#include "tools/amfdump/amf_json.h"

using namespace NativeAmf;

namespace {

// Dictionary entries keyed by objects are kept in pointer-hash order, so the dump numbers the
// complex values inside them, and with the numbers orders such entries, by addresses: the two
// decodes are compared with the numbers of "id", "cycle" and "elided" blanked and the lines of
// each value sorted.
std::string WithoutIds(std::string text) {
  for (const char* key : {"\"id\": ", "\"cycle\": ", "\"elided\": "}) {
    size_t keyLength = std::char_traits<char>::length(key);
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
      size_t start = at + keyLength;
      size_t end = start;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
      }
      text.replace(start, end - start, "#");
    }
  }
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', from)) {
    lines.push_back(text.substr(from, end - from));
    from = end + 1;
  }
  lines.push_back(text.substr(from));
  std::sort(lines.begin(), lines.end());
  std::string sorted;
  for (const std::string& line : lines) {
    sorted += line;
    sorted += '\n';
  }
  return sorted;
}

struct Outcome {
  std::vector<std::string> values;
  AmfReadError error = AmfReadError::None;
};

Outcome DecodeRendered(const uint8_t* data, size_t size, bool wholeStreamKnown) {
  Outcome outcome;
  ReferenceLookup lookup;
  ReferenceTable table;
  ClassListImpl classes(15, VarHashTable::kCaseSensitive);
  NativeAmfContext context(&table, &lookup, &classes, nullptr);
  {
    DataInputBuffer input(&context, static_cast<uint32_t>(size));
    (void)input.write(data, static_cast<uint32_t>(size));
    if (wholeStreamKnown) {
      input.endOfInput();
    }
    while (input.available() > 0) {
      AmfValue* value = newValue();
      bool ok = readValue(input, *value);
      if (ok) {
        outcome.values.push_back(WithoutIds(AmfDump::RenderValue(*value)));
      }
      freeValue(value);
      if (!ok) {
        break;
      }
    }
    outcome.error = input.error();
  }
  return outcome;
}

void DecodeAndRewrite(const uint8_t* data, size_t size) {
  ReferenceLookup lookup;
  ReferenceTable readTable;
  ClassListImpl classes(15, VarHashTable::kCaseSensitive);
  NativeAmfContext context(&readTable, &lookup, &classes, nullptr);
  ReferenceTable writeTable;
  NativeAmfContext writeContext(&writeTable, nullptr, nullptr, nullptr);
  AmfBuffer* output = new AmfBuffer(&writeContext);
  {
    DataInputBuffer input(&context, static_cast<uint32_t>(size));
    (void)input.write(data, static_cast<uint32_t>(size));
    while (input.available() > 0) {
      AmfValue* value = newValue();
      bool ok = readValue(input, *value);
      if (ok) {
        output->writeValue(value);
      }
      freeValue(value);
      if (!ok) {
        break;
      }
    }
  }
  delete output;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)AmfDump::DumpStream(data, size);
  DecodeAndRewrite(data, size);
  Outcome plain = DecodeRendered(data, size, false);
  Outcome known = DecodeRendered(data, size, true);
  if (plain.values != known.values || plain.error != known.error) {
    std::abort();
  }
  return 0;
}
