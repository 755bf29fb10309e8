// Any bytes as a Task Scheduler 1.0 .job file: the reader must neither crash nor accept a task
// that the writer cannot reproduce; a task written back reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/mstask/job_file.h"

using namespace glint::platform::jobs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Job job;
  if (FAILED(DecodeJob(std::string_view(reinterpret_cast<const char*>(data), size), job)))
    return 0;
  std::string once = EncodeJob(job);
  Job again;
  if (FAILED(DecodeJob(once, again)) || EncodeJob(again) != once)
    std::abort();
  return 0;
}
