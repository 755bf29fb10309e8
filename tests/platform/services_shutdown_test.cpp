// The shutdown controls: only the service control manager sends them (ControlService refuses
// both), and glint-machine's "service shutdown" sends them as a system shutdown does.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/machine/path_map.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

// Starts real glint-test-service processes on a machine of the test's own and watches how they
// take the two shutdown controls. SetUp opens one manager handle, Started registers and runs a
// service through it, and TearDown stops whatever Started recorded. One test sends the controls
// through ControlService, the other through glint-machine, and what the services did is read from
// their states and from the event file they write.
class ServiceShutdownTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // The stop's result is ignored because a test may have stopped the service already; the wait
    // then ends at its first look. The processes must be gone before the base class takes the
    // machine down.
    for (SC_HANDLE service : services_) {
      SERVICE_STATUS status;
      ControlService(service, SERVICE_CONTROL_STOP, &status);
      WaitForState(service, SERVICE_STOPPED);
      CloseServiceHandle(service);
    }
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }
  // A running glint-test-service in `mode`.
  SC_HANDLE Started(const std::u16string& name, const std::u16string& mode) {
    // The quotes keep a program path with blanks in one piece; the mode follows as the program's
    // argument.
    std::u16string image =
        u"\"" + machine::MapFromHost(std::filesystem::path(GLINT_BIN_DIR) / "glint-test-service") +
        u"\" " + mode;
    SC_HANDLE service =
        CreateServiceW(scm_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                       image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_NE(service, nullptr);
    // Recorded before the start, so that TearDown also stops and closes a service whose start or
    // wait failed.
    services_.push_back(service);
    EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitForState(service, SERVICE_RUNNING));
    return service;
  }
  static bool WaitForState(SC_HANDLE service, DWORD state) {
    return WaitUntil([&] {
      SERVICE_STATUS status{};
      return QueryServiceStatus(service, &status) && status.dwCurrentState == state;
    });
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    // The search resumes one character after each match, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
      ++n;
    return n;
  }
  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> services_;
};

TEST_F(ServiceShutdownTest, ControlServiceRefusesTheShutdownControls) {
  SC_HANDLE service = Started(u"GlintPre", u"preshutdown");
  for (DWORD control : {SERVICE_CONTROL_SHUTDOWN, SERVICE_CONTROL_PRESHUTDOWN}) {
    SERVICE_STATUS status{};
    // Reset for each control: the second call would otherwise find the same error code left over
    // from the first.
    SetLastError(kSentinel);
    EXPECT_FALSE(ControlService(service, control, &status));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER)) << control;
  }
}

TEST_F(ServiceShutdownTest, MachineToolSendsPreshutdownThenShutdown) {
  SC_HANDLE pre = Started(u"GlintPre", u"preshutdown");
  SC_HANDLE late = Started(u"GlintLate", u"shutdown");
  SC_HANDLE plain = Started(u"GlintPlain", u"normal");
  ProgramOptions options;
  options.machine = machine_root();
  auto run = RunBuiltProgram(BuiltProgram("glint-machine"), {"service", "shutdown"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("GlintPre: PRESHUTDOWN answered"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("GlintLate: SHUTDOWN answered"), std::string::npos) << run.output;
  // The tool's output only shows that the controls were answered. Waiting for both services to
  // stop comes before the event file is read, so their handling of the control is in it.
  EXPECT_TRUE(WaitForState(pre, SERVICE_STOPPED));
  EXPECT_TRUE(WaitForState(late, SERVICE_STOPPED));
  std::string events = ReadHostFile(HostPath(u"C:\\service-events.txt"));
  EXPECT_EQ(Count(events, "preshutdown got control 15"), 1) << events;
  EXPECT_EQ(Count(events, "shutdown got control 5"), 1) << events;
  // A service that accepts neither is left running, and nobody got a control twice.
  EXPECT_EQ(Count(events, "control 15 "), 1) << events;
  // The blank after the number keeps longer numbers out, and "control 15 " does not contain
  // "control 5 ". With no mode in the text, these two counts cover all three services.
  EXPECT_EQ(Count(events, "control 5 "), 1) << events;
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(plain, &status));
  EXPECT_EQ(status.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
}

}  // namespace
}  // namespace glint::testing
