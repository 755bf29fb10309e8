// Shared by the service host and update task tests: a machine on which the test process is the
// update service program (its string tables, a 32-bit process in C:\Windows\System32), and the
// install log read back as messages.
#pragma once

#include <string>
#include <vector>

#include "common/install_log.h"
#include "platform/kernel32/process_state.h"
#include "platform/ole32/com.h"
#include "platform/text.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {

class UpdateServiceMachineTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    platform::InitializeProcess({"GlintPlayerUpdateService", true});
    platform::SetCurrentDirectoryPath(u"C:\\Windows\\System32");
    platform::ResetComSecurityForTesting();
    std::filesystem::create_directories(LogPath().parent_path());
    SetVerboseLogging(true);
  }

  // A 32-bit process's System32 is SysWOW64: that is where the log of the service lies.
  std::filesystem::path LogPath() {
    return machine_root() / "drive_c/Windows/SysWOW64/Quillmk/Glint/GlintInstall32.log";
  }

  // The messages of the install log ("1627", "1226 1062"), without time stamps and levels.
  std::vector<std::string> LogMessages() {
    std::u16string text = DecodeUtf16Le(ReadHostFile(LogPath()));
    std::vector<std::string> messages;
    std::string all = platform::ToUtf8(text);
    std::size_t start = 0;
    while (start < all.size()) {
      std::size_t end = all.find("\r\n", start);
      std::string line = all.substr(start, end - start);
      std::size_t bracket = line.find("] ");
      if (bracket != std::string::npos)
        messages.push_back(line.substr(bracket + 2));
      if (end == std::string::npos)
        break;
      start = end + 2;
    }
    return messages;
  }

  // True when a message starts with `code` (a bare code or the code and a detail).
  bool Logged(const std::string& code) {
    for (const auto& m : LogMessages()) {
      if (m == code || m.rfind(code + " ", 0) == 0)
        return true;
    }
    return false;
  }

  void ClearLog() {
    std::error_code ignored;
    std::filesystem::remove(LogPath(), ignored);
  }
};

}  // namespace glint::testing
