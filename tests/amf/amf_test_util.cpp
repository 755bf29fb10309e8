/*
 * Turns readable hex text into AMF3 streams, decodes or encodes them with a set of tables per
 * reader or writer, and checks object lifetimes. A Decoder's input buffer works through a context
 * that points at its lookup, table and class list, so those must outlive the buffer.
 */
#include "tests/amf/amf_test_util.h"

#include <cctype>
#include <stdexcept>

namespace amf_test {

using namespace NativeAmf;

const char* const kRichStream =
    "0a 23 01 03 'k' 03 'v' 06 03 'a' 04 05 "
    "0a 01 06 00 05 3f f0 00 00 00 00 00 00 "
    "0a 0b 03 'C' 03 'x' 0a 04 03 'y' 09 05 03 'q' 02 01 06 02 0a 04 01 "
    "08 01 00 00 00 00 00 00 00 00 "
    "0b 07 '<a>' 07 05 '<b' 0c 05 01 02 "
    "0d 05 00 00 00 00 01 00 00 00 02 "
    "0e 03 01 ff ff ff ff "
    "0f 03 00 40 00 00 00 00 00 00 00 "
    "10 05 00 03 'T' 04 01 10 16 "
    "11 05 01 04 01 06 00 11 18 0a 04 "
    "09 03 03 'z' 03 01 09 1a "
    "00 01 02 03";

// Outside quotes, characters that are not hex digits are skipped, so "0a 'bc'" gives 0a 62 63.
// Digits are taken two at a time.
Bytes Hex(const std::string& text) {
  Bytes out;
  for (size_t i = 0; i < text.size();) {
    char c = text[i];
    if (c == '\'') {
      size_t end = text.find('\'', i + 1);
      if (end == std::string::npos) {
        throw std::invalid_argument("unterminated quote in " + text);
      }
      out.insert(out.end(), text.begin() + static_cast<long>(i) + 1,
                 text.begin() + static_cast<long>(end));
      i = end + 1;
    } else if (std::isxdigit(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
      i += 2;
    } else {
      ++i;
    }
  }
  return out;
}

std::string ToHex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) {
      out += ' ';
    }
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The context takes raw pointers, so the members are declared, and therefore built, with the
// tables first. A capacity of 0 sizes the buffer to exactly fit the bytes; a larger one leaves
// room for later writes through input().
Decoder::Decoder(const Bytes& bytes, uint32_t capacity)
    : lookup_(std::make_unique<ReferenceLookup>()),
      table_(std::make_unique<ReferenceTable>()),
      classes_(std::make_unique<ClassListImpl>(15, VarHashTable::kCaseSensitive)),
      context_(std::make_unique<NativeAmfContext>(table_.get(),
                                                  lookup_.get(),
                                                  classes_.get(),
                                                  nullptr)) {
  if (capacity == 0) {
    capacity = static_cast<uint32_t>(bytes.size());
  }
  input_ = std::make_unique<DataInputBuffer>(context_.get(), capacity);
  EXPECT_EQ(input_->write(bytes.data(), static_cast<uint32_t>(bytes.size())), bytes.size());
}

Decoder::~Decoder() {
  finish();
}

AmfValue* Decoder::read(bool* ok) {
  AmfValue* value = newValue();
  bool result = readValue(*input_, *value);
  if (ok != nullptr) {
    *ok = result;
  }
  return value;
}

// A value whose read failed is freed here, so keep receives only good ones, which the caller must
// then free.
size_t Decoder::readAll(std::vector<AmfValue*>* keep) {
  size_t count = 0;
  while (input_->available() > 0) {
    bool ok;
    AmfValue* value = read(&ok);
    if (!ok) {
      freeValue(value);
      break;
    }
    ++count;
    if (keep != nullptr) {
      keep->push_back(value);
    } else {
      freeValue(value);
    }
  }
  return count;
}

// The reader goes before the tables it uses. A second call finds null pointers and does nothing,
// which lets the destructor follow an explicit call; input() and error() must not be used
// afterwards.
void Decoder::finish() {
  input_.reset();
  lookup_.reset();
  table_.reset();
  classes_.reset();
}

Writer::Writer()
    : context_(&table_, nullptr, nullptr, nullptr), buffer_(new AmfBuffer(&context_)) {}

Writer::~Writer() {
  // Runs before the members are destroyed, so the buffer never outlives the context and table it
  // refers to.
  delete buffer_;
}

Bytes Writer::bytes() const {
  return Bytes(buffer_->data(), buffer_->data() + buffer_->size());
}

void LifetimeTracker::created(RCObj* object) {
  ++created_;
  // An address may come back after its object was destroyed, since destroyed() erases it; only a
  // second creation while it is still alive counts as a fault.
  if (!alive_.insert(object).second) {
    ++faults_;
  }
}

void LifetimeTracker::destroyed(RCObj* object) {
  ++destroyed_;
  if (alive_.erase(object) == 0) {
    ++faults_;
  }
}

}  // namespace amf_test
