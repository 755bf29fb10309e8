// Helpers shared by the AMF3 tests: byte strings from hex, a decoding set-up like the feedback
// service's, a memory writer, and an observer that proves each object is destroyed once.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "amf/amf.h"

namespace amf_test {

using Bytes = std::vector<uint8_t>;

// "0a 23 01" -> {0x0a, 0x23, 0x01}; 'x' characters in quotes are taken literally: "06 07 'abc'".
Bytes Hex(const std::string& text);
std::string ToHex(const Bytes& bytes);

// A reader over `bytes` with a fresh lookup, table and class list, as the service sets one up.
class Decoder {
 public:
  explicit Decoder(const Bytes& bytes, uint32_t capacity = 0);
  ~Decoder();

  NativeAmf::DataInputBuffer& input() { return *input_; }
  NativeAmf::ReferenceLookup& lookup() { return *lookup_; }
  NativeAmf::NativeAmfContext& context() { return *context_; }

  // Reads one value; the test owns the result (freeValue) whatever it reports.
  NativeAmf::AmfValue* read(bool* ok = nullptr);
  // Reads values until the stream ends or a read fails; returns how many succeeded.
  size_t readAll(std::vector<NativeAmf::AmfValue*>* keep = nullptr);
  NativeAmf::AmfReadError error() const { return input_->error(); }
  // Destroys the reader and releases everything the lookup holds.
  void finish();

 private:
  std::unique_ptr<NativeAmf::ReferenceLookup> lookup_;
  std::unique_ptr<NativeAmf::ReferenceTable> table_;
  std::unique_ptr<NativeAmf::ClassListImpl> classes_;
  std::unique_ptr<NativeAmf::NativeAmfContext> context_;
  std::unique_ptr<NativeAmf::DataInputBuffer> input_;
};

// A writer into memory with its own reference table.
class Writer {
 public:
  Writer();
  ~Writer();
  NativeAmf::NativeObjectOutput& out() { return *buffer_; }
  NativeAmf::AmfBuffer& buffer() { return *buffer_; }
  Bytes bytes() const;

 private:
  NativeAmf::ReferenceTable table_;
  NativeAmf::NativeAmfContext context_;
  NativeAmf::AmfBuffer* buffer_;
};

// Counts constructions and destructions of every RCObj while installed; a destruction of an
// object that is not alive (twice, or never made) is recorded as a fault.
class LifetimeTracker : public NativeAmf::RCObjObserver {
 public:
  LifetimeTracker() { NativeAmf::RCObj::setObserver(this); }
  ~LifetimeTracker() override { NativeAmf::RCObj::setObserver(nullptr); }
  void created(NativeAmf::RCObj* object) override;
  void destroyed(NativeAmf::RCObj* object) override;

  size_t alive() const { return alive_.size(); }
  bool isAlive(NativeAmf::RCObj* object) const { return alive_.count(object) != 0; }
  size_t createdCount() const { return created_; }
  size_t destroyedCount() const { return destroyed_; }
  size_t faults() const { return faults_; }

 private:
  std::set<NativeAmf::RCObj*> alive_;
  size_t created_ = 0;
  size_t destroyed_ = 0;
  size_t faults_ = 0;
};

// A stream touching every value kind, cycles included: 17 top-level values.
extern const char* const kRichStream;

inline const char* Text(const NativeAmf::AmfValue* value) {
  return value != nullptr && value->type == NativeAmf::kMarkerString ? value->string : nullptr;
}

}  // namespace amf_test
