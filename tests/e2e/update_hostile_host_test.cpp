// A download host that answers with what no manifest looks like, or whose answers cannot be
// read: the service's run ends with its log lines, the service stops normally (no 1067), and
// the log stays small.
#include <gtest/gtest.h>

#include "common/xml_limits.h"
#include "platform/machine/fault_plan.h"
#include "tests/e2e/update_machine.h"
#include "tests/support/test_host.h"

namespace glint::testing {
namespace {

class UpdateHostileHostTest : public UpdateMachineTest {
 protected:
  void SetUp() override {
    UpdateMachineTest::SetUp();
    InstallPlugin("31.0.0.153");
    ASSERT_EQ(Service("-install").exit_code, 0);
    EnableVerboseSilentUpdates();
    host_ = std::make_unique<TestHost>(TestHostOptions{{GLINT_UPDATE_DOWNLOAD_HOST_UTF8}, true});
    ASSERT_TRUE(host_->Start());
    host_->AllowAnyRequests();
  }
  void TearDown() override {
    // The host goes first, while the machine set up by the base class still exists.
    host_.reset();
    UpdateMachineTest::TearDown();
  }
  // Runs the service once more on the next check.
  void RunAgain() {
    Tool({"reg", "delete", "HKLM\\SOFTWARE\\Quillmark\\GlintPlayerSAU", "LastUpdateCheck", "--view",
          "32"});
    // This deletes the old log before starting the service and waits for "] 1620" and the stopped
    // state, so Log() afterwards shows this run alone.
    RunServiceOnce();
  }
  std::unique_ptr<TestHost> host_;
};

TEST_F(UpdateHostileHostTest, HostileManifestsEndTheRunNotTheService) {
  std::string deep = "<version>";
  // No element is closed, so the body is 9 + 30,000 * 3 = 90,009 bytes of pure nesting.
  for (int i = 0; i < 30000; ++i)
    deep += "<a>";
  struct Case {
    const char* name;
    std::string body;
    std::vector<const char*> lines;
  } cases[] = {
      {"30,000 nested elements",
       deep,
       {"] 1457\r\n", "] elements nested too deeply\r\n", "] 1476"}},
      {"a body over the cap", std::string(kMaxManifestBytes + 4096, '<'), {"] 1475\r\n"}},
      {"a malformed body with verbose logging",
       "<version><Player major=\"1\" =" + std::string(200000, 'x'),
       {"] 1457\r\n", "] 1476"}},
  };
  for (const auto& c : cases) {
    host_->AddFile(std::string(kUpdatePrefix) + "currentmajor.xml", c.body);
    RunAgain();
    std::string log = Log();
    for (const char* line : c.lines)
      EXPECT_NE(log.find(line), std::string::npos) << c.name << "\n" << log;
    EXPECT_NE(log.find("] 1432"), std::string::npos) << c.name;
    // The malformed body alone has over 200,000 characters, so quoting it whole would break this
    // limit.
    EXPECT_LT(log.size(), 4096u) << c.name << ": the log quotes only the start of a body";
    SERVICE_STATUS status = ServiceStatus();
    EXPECT_EQ(status.dwWin32ExitCode, 0u) << c.name;
  }
}

TEST_F(UpdateHostileHostTest, AReadThatKeepsFailingEndsTheRun) {
  host_->AddFile(std::string(kUpdatePrefix) + "currentmajor.xml",
                 "<version><Player major=\"32\" majorBeta=\"33\"/></version>");
  // Planted after SetUp, so the installation runs without it. 12002 is the WinHTTP timeout error,
  // expected again in the log after 1472.
  ASSERT_TRUE(machine::AddFault({"WinHttpReadData", 12002, 0, -1, "GlintPlayerUpdateService", ""}));
  RunAgain();
  std::string log = Log();
  std::size_t first = log.find("] 1472 12002");
  ASSERT_NE(first, std::string::npos) << log;
  // The search leaves out the error number, so a second 1472 with another error would fail too.
  EXPECT_EQ(log.find("] 1472", first + 1), std::string::npos) << "one warning, then the body ends";
  EXPECT_NE(log.find("] 1458"), std::string::npos) << log;
}

}  // namespace
}  // namespace glint::testing
