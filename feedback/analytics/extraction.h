// Reading the analytics records out of one intermediate file's AMF3 stream and folding each
// playing session into the aggregate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "amf/amf.h"
#include "feedback/analytics/analytics_types.h"
#include "feedback/analytics/api_name_table.h"
#include "feedback/analytics/trace.h"

// What extraction needs besides the bytes.
struct ExtractionSettings {
  const ApiCodeMap& api;
  // The operating system's name and architecture, given to every session that names its user
  // agent.
  const std::string& os_name;
  const std::string& os_type;
  TraceBuffer& trace;
  // Counts what folding did to each session, when given.
  FoldCounts* fold_counts = nullptr;
};

// A decoder for one file: a fresh context (lookup, table, class list) and a ring of the file's
// size. Destroying it releases every object decoded from the file.
class IntermediateDecoder {
 public:
  explicit IntermediateDecoder(std::uint32_t capacity);
  ~IntermediateDecoder();
  IntermediateDecoder(const IntermediateDecoder&) = delete;
  IntermediateDecoder& operator=(const IntermediateDecoder&) = delete;

  NativeAmf::DataInputBuffer& input() { return *input_; }
  // Reads values until the stream ends or a read stops it, folding each session's record into
  // the aggregate; the session still open at the end is folded too.
  void Extract(const ExtractionSettings& settings, AnalyticsAggregate& aggregate);

 private:
  NativeAmf::ReferenceLookup lookup_;
  NativeAmf::ReferenceTable table_;
  NativeAmf::ClassListImpl classes_;
  NativeAmf::NativeAmfContext context_;
  std::unique_ptr<NativeAmf::DataInputBuffer> input_;
};

// The whole of one file's bytes through a fresh decoder.
void ExtractRecords(const std::uint8_t* data,
                    std::size_t size,
                    const ExtractionSettings& settings,
                    AnalyticsAggregate& aggregate);
