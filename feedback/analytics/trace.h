// The diagnostic trace that processing writes (standard output in the service; nothing reads
// it). Text is gathered and handed to the sink in large pieces, so that a pass over many
// records costs a few calls rather than one per line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

using TraceSink = std::function<void(std::string_view)>;

class TraceBuffer {
 public:
  // An empty sink turns the trace off.
  explicit TraceBuffer(const TraceSink& sink) : sink_(sink) {}
  TraceBuffer(const TraceBuffer&) = delete;
  TraceBuffer& operator=(const TraceBuffer&) = delete;
  ~TraceBuffer() { Flush(); }

  bool enabled() const { return static_cast<bool>(sink_); }
  void Write(std::string_view text) {
    if (!enabled())
      return;
    pending_.append(text);
    if (pending_.size() >= kFlushSize)
      Flush();
  }
  void Flush() {
    if (enabled() && !pending_.empty())
      sink_(pending_);
    pending_.clear();
  }

 private:
  static constexpr std::size_t kFlushSize = 64 * 1024;
  TraceSink sink_;
  std::string pending_;
};
