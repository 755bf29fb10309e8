// Fuzz target over the AMF3 reader: decodes every top-level value, walks each one the way the
// dump tool does (arrays and vectors re-read from their buffers, dictionaries, cycles), and
// writes each one back out through a writer that shares one reference table.
#include <cstddef>
#include <cstdint>

#include "amf/amf.h"
#include "tools/amfdump/amf_json.h"

using namespace NativeAmf;

static void DecodeAndRewrite(const uint8_t* data, size_t size) {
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)AmfDump::DumpStream(data, size);
  DecodeAndRewrite(data, size);
  return 0;
}
