// Shared set-up of the update engine's manifest and installed-player tests: a fresh machine
// with a 32-bit service process, verbose install logging, the run context's platform facts,
// installed editions written to the registry, and the install log read back as messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/install_log.h"
#include "platform/advapi32/registry.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "update/engine/edition_update_info.h"
#include "update/engine/update_run_context.h"

namespace glint::testing {

struct InstalledEdition {
  const char* word = "Plugin";  // ActiveX, Plugin or Pepper
  std::u16string version = u"31.0.0.153";
  std::u16string player_path;    // empty: no PlayerPath value
  std::u16string player_path64;  // written in the 64-bit view when not empty
  int debugger = -1;             // isScriptDebugger; -1: absent
  int msi = -1;                  // isMSI; -1: absent
  int release = -1;              // Release of the release-type key; -1: no key
};

class EngineTest : public MachineTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The platform facts the engine reads (Windows 8+ is class 3).
  void SetFacts(int windows_version_class, bool is_64bit_windows);
  void SetServerDomain(const std::u16string& domain);

  void Install(const InstalledEdition& edition);
  void Install(const char* word, const std::u16string& version,
               const std::u16string& player_path = u"") {
    InstalledEdition edition;
    edition.word = word;
    edition.version = version;
    edition.player_path = player_path;
    Install(edition);
  }
  // Writes a Windows path's file on the machine (the 32-bit process's view of it).
  void WriteMachineFile(const std::u16string& windows_path, const std::string& bytes);

  // The install log's messages (after the level), oldest first, and a reset of it.
  std::vector<std::u16string> LogMessages();
  void ClearLog();

  UpdateRunContext* context_ = nullptr;
};

// Two files and their SHA-256 (the standard's test vectors), for the patch tests.
inline constexpr const char* kFileA = "abc";
inline constexpr const char* kHashA =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline constexpr const char* kFileB = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
inline constexpr const char* kHashB =
    "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";

}  // namespace glint::testing
