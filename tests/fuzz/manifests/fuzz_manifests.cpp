// Arbitrary bytes to the three manifest parsers, on a throw-away machine. They must log and
// fail, never crash, throw or leak.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/kernel32/process_state.h"
#include "platform/machine/setup.h"
#include "update/engine/manifests.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // mkdtemp overwrites the X's in place, so pattern then holds the real directory name, which the
  // machine and GLINT_MACHINE both use.
  std::string pattern = (std::filesystem::temp_directory_path() / "glint-fuzz-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr || !glint::machine::InitializeMachine(pattern))
    std::abort();
  ::setenv("GLINT_MACHINE", pattern.c_str(), 1);
  glint::platform::InitializeProcess({"GlintPlayerUpdateService", true});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  EditionRecords records;
  FrequencyCell cell;
  (void)ParseCurrentMajor(body, records, cell);
  EditionUpdateInfo record;
  // The input length picks the edition, from 1 to 3: 7 bytes give 7 % 3 + 1 = 2.
  record.edition = static_cast<PlayerEdition>(size % 3 + 1);
  // Both parsers below get the same record, so the second starts from whatever state the first
  // left it in.
  std::uint32_t frequency = 1;
  (void)ParseVersionManifest(body, record, frequency);
  (void)ParsePatchManifest(body, record);
  return 0;
}
