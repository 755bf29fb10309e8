// The service host of the update service: install and uninstall sequences, every SCM failure
// with its install-log code, and the service side through a real service process
// (glint-test-host-service runs the host around a stand-in for the update run).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstring>

#include "platform/machine/fault_plan.h"
#include "platform/machine/path_map.h"
#include "platform/windows.h"
#include "tests/support/program_runner.h"
#include "tests/update/service_host_support.h"
#include "update/engine/update_state.h"
#include "update/task/update_task.h"

namespace glint::testing {
namespace {

constexpr const char16_t* kProgram =
    u"C:\\Program Files (x86)\\Glint\\GlintPlayerUpdateService.exe";
constexpr const char16_t* kServiceName = u"TesselGlintPlayerUpdateSvc";

class ServiceHostTest : public UpdateServiceMachineTest {
 protected:
  void TearDown() override {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    SERVICE_STATUS_PROCESS info{};
    DWORD needed = 0;
    if (service != nullptr &&
        QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info),
                             sizeof(info), &needed) &&
        info.dwProcessId != 0)
      ::kill(static_cast<int>(info.dwProcessId), SIGKILL);  // leave no service process behind
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    UpdateServiceMachineTest::TearDown();
  }

  std::unique_ptr<ServiceHost> Host(const std::u16string& binary = kProgram) {
    platform::ResetComSecurityForTesting();
    return NewUpdateServiceHost(binary);
  }

  static std::u16string HostServiceProgram() {
    return machine::MapFromHost(std::filesystem::path(GLINT_BIN_DIR) / "glint-test-host-service");
  }

  std::optional<std::u16string> RegistryString(const char16_t* value) {
    return QueryValue<std::u16string>(value);
  }
  std::optional<DWORD> RegistryDword(const char16_t* value) { return QueryValue<DWORD>(value); }

  template <typename T>
  std::optional<T> QueryValue(const char16_t* value) {
    HKEY key = nullptr;
    std::u16string path = std::u16string(u"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    BYTE buffer[2048];
    DWORD size = sizeof(buffer), type = 0;
    LSTATUS status = RegQueryValueExW(key, value, nullptr, &type, buffer, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
      return std::nullopt;
    if constexpr (std::is_same_v<T, DWORD>) {
      DWORD data;
      std::memcpy(&data, buffer, sizeof(data));
      return data;
    } else {
      return std::u16string(reinterpret_cast<char16_t*>(buffer), size / 2 - 1);
    }
  }

  DWORD State() {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    QueryServiceStatus(service, &status);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return status.dwCurrentState;
  }

  bool Exists(const std::u16string& windows_path) {
    return std::filesystem::exists(HostPath(windows_path));
  }

  std::string History() {
    return ReadHostFile(machine_root() / "state/services/TESSELGLINTPLAYERUPDATESVC.history");
  }

  // Installs the update service with the stand-in program as its image and starts it.
  void InstallAndStartHostService() {
    auto host = Host(HostServiceProgram());
    ASSERT_TRUE(host->Install());
    ClearLog();
    ASSERT_TRUE(host->Start());
    ASSERT_TRUE(WaitUntil([&] { return Exists(u"C:\\run-started"); }));
    ASSERT_EQ(State(), SERVICE_RUNNING);
  }

  BOOL Control(DWORD control, SERVICE_STATUS& status) {
    SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
    BOOL ok = ControlService(service, control, &status);
    CloseServiceHandle(service);
    CloseServiceHandle(scm);
    return ok;
  }
};

TEST_F(ServiceHostTest, InstallOnACleanMachine) {
  auto host = Host();
  ASSERT_NE(host, nullptr);
  EXPECT_TRUE(host->Install());
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1603", "1627"}));
  EXPECT_EQ(RegistryDword(u"Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(RegistryDword(u"Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(RegistryDword(u"ErrorControl"), SERVICE_ERROR_NORMAL);
  EXPECT_EQ(RegistryString(u"ImagePath"), u"\"" + std::u16string(kProgram) + u"\"");
  EXPECT_EQ(RegistryString(u"DisplayName"), u"Tessel Glint Player Update Service");
  EXPECT_EQ(RegistryString(u"ObjectName"), u"LocalSystem");
  EXPECT_EQ(RegistryString(u"Description"),
            u"This service keeps your Tessel Glint Player installation up to date with the "
            u"latest enhancements and security fixes.");
  EXPECT_EQ(State(), SERVICE_STOPPED);  // not started
  EXPECT_TRUE(Exists(u"C:\\Windows\\System32\\Tasks\\Tessel Glint Player Updater"));
  std::uint32_t attempts = 99;
  EXPECT_TRUE(ReadUpdateAttempts(attempts));  // the update state was reset
  EXPECT_EQ(attempts, 0u);
}

// The service is stopped between runs, so "-install" from a new folder meets a refused stop
// ("not active"): that is no error and logs none, and the registration and the task's action
// still move to the new program. Any other refusal of the stop is an error and leaves the
// registration alone.
TEST_F(ServiceHostTest, InstallAgainWhileStoppedTakesEffect) {
  ASSERT_TRUE(Host()->Install());
  ClearLog();
  const std::u16string elsewhere = u"C:\\Elsewhere\\GlintPlayerUpdateService.exe";
  EXPECT_TRUE(Host(elsewhere)->Install());
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1626"}));
  EXPECT_EQ(RegistryString(u"ImagePath"), elsewhere);
  std::string task = platform::ToUtf8(DecodeUtf16Le(
      ReadHostFile(machine_root() / "drive_c/Windows/System32/Tasks/Tessel Glint Player Updater")));
  EXPECT_NE(task.find("<Command>C:\\Elsewhere\\GlintPlayerUpdateService.exe</Command>"),
            std::string::npos)
      << task;
  EXPECT_NE(task.find("<Interval>PT1H</Interval>"), std::string::npos);
  // What an administrator reads with the log viewer: no error line.
  ProgramOptions options;
  options.machine = machine_root();
  auto view = RunBuiltProgram(BuiltProgram("glint-logview"), {LogPath().string()}, options);
  EXPECT_EQ(view.exit_code, 0);
  EXPECT_EQ(view.output.find("[error]"), std::string::npos) << view.output;

  // Refused for another reason: the registration stays, the task is still refreshed.
  ClearLog();
  ASSERT_TRUE(machine::AddFault({"ControlService", 5, 0, 1, "", ""}));
  EXPECT_FALSE(Host(kProgram)->Install());
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1226 5", "1626"}));
  EXPECT_EQ(RegistryString(u"ImagePath"), elsewhere);
}

TEST_F(ServiceHostTest, UninstallWithAndWithoutTheService) {
  ASSERT_TRUE(Host()->Install());
  ClearLog();
  EXPECT_TRUE(Host()->Uninstall());
  // The stop of a stopped service fails and is ignored; the deletion goes through.
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1226 1062", "1606"}));
  EXPECT_EQ(RegistryString(u"ImagePath"), std::nullopt);
  EXPECT_FALSE(Exists(u"C:\\Windows\\System32\\Tasks\\Tessel Glint Player Updater"));
  std::uint32_t attempts = 0;
  EXPECT_FALSE(ReadUpdateAttempts(attempts));

  // Without the service: only the state and the task go; a missing task makes it false.
  ClearLog();
  EXPECT_FALSE(Host()->Uninstall());
  EXPECT_TRUE(LogMessages().empty());
  platform::ResetComSecurityForTesting();
  ASSERT_TRUE(CreateUpdateTask(kProgram));
  ClearLog();
  EXPECT_TRUE(Host()->Uninstall());
  EXPECT_TRUE(LogMessages().empty());
  EXPECT_FALSE(Exists(u"C:\\Windows\\System32\\Tasks\\Tessel Glint Player Updater"));
}

TEST_F(ServiceHostTest, DescriptionFallsBackToMissingLocalization) {
  ASSERT_TRUE(machine::AddFault({"LoadStringW", 1814, 0, 1, "", "120"}));
  ASSERT_TRUE(Host()->Install());
  EXPECT_EQ(RegistryString(u"Description"), u"MISSING LOCALIZATION");
}

TEST_F(ServiceHostTest, EveryScmFailureIsLoggedWithItsCode) {
  struct Case {
    const char* call;
    std::uint32_t after;  // successful calls before the failing one
    std::function<bool(const ServiceHost&)> operation;
    std::string code;
  };
  auto exists = [](const ServiceHost& h) { return h.Exists(); };
  auto create = [](const ServiceHost& h) { return h.Create(); };
  auto start = [](const ServiceHost& h) { return h.Start(); };
  auto stop = [](const ServiceHost& h) { return h.Stop(); };
  auto remove = [](const ServiceHost& h) { return h.Delete(); };
  auto describe = [](const ServiceHost& h) { return h.SetDescription(); };
  auto reconfigure = [](const ServiceHost& h) { return h.Reconfigure(); };
  const Case cases[] = {
      {"OpenSCManagerW", 0, exists, "1302"},
      {"OpenSCManagerW", 0, create, "1219"},
      {"CreateServiceW", 0, create, "1220"},
      {"OpenSCManagerW", 0, start, "1221"},
      {"OpenServiceW", 0, start, "1222"},
      {"StartServiceW", 0, start, "1223"},
      {"OpenSCManagerW", 0, stop, "1224"},
      {"OpenServiceW", 0, stop, "1225"},
      {"ControlService", 0, stop, "1226"},
      {"OpenSCManagerW", 0, remove, "1227"},
      {"OpenServiceW", 0, remove, "1228"},
      {"DeleteService", 0, remove, "1229"},
      {"OpenSCManagerW", 0, describe, "1230"},
      {"OpenServiceW", 0, describe, "1231"},
      {"ChangeServiceConfig2W", 0, describe, "1232"},
      {"OpenSCManagerW", 1, create, "1230"},
      {"OpenSCManagerW", 0, reconfigure, "1303"},
      {"OpenServiceW", 0, reconfigure, "1304"},
      {"ChangeServiceConfigW", 0, reconfigure, "1427"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call + std::string(" → ") + c.code);
    auto host = Host();
    bool creating = c.code == "1219" || c.code == "1220" || (c.code == "1230" && c.after == 1);
    if (!creating && !host->Exists()) {
      ASSERT_TRUE(host->Create());
    }
    if (creating && host->Exists()) {
      ASSERT_TRUE(host->Delete());
    }
    ClearLog();
    ASSERT_TRUE(machine::AddFault({c.call, 5, c.after, 1, "", ""}));
    bool result = c.operation(*host);
    EXPECT_TRUE(Logged(c.code + " 5")) << ::testing::PrintToString(LogMessages());
    // A failed configuration change is a warning; the description still decides the result.
    EXPECT_EQ(result, c.code == "1427");
    ASSERT_TRUE(machine::ClearFaults());
  }
}

TEST_F(ServiceHostTest, StopRequestDuringARunLetsTheRunComplete) {
  InstallAndStartHostService();
  SERVICE_STATUS status{};
  ASSERT_TRUE(Control(SERVICE_CONTROL_STOP, status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
  EXPECT_EQ(status.dwCheckPoint, 3u);         // the second stop-pending report
  EXPECT_FALSE(Exists(u"C:\\run-finished"));  // the run goes on
  EXPECT_EQ(State(), SERVICE_STOP_PENDING);
  WriteHostFile(HostPath(u"C:\\finish-run"), "");
  ASSERT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }));
  EXPECT_TRUE(Exists(u"C:\\run-finished"));
  // state checkpoint wait-hint accepted exit-code, report by report.
  EXPECT_EQ(History(), "2 1 3000 0 0\n4 0 0 1 0\n3 2 0 1 0\n3 3 0 1 0\n1 0 0 1 0\n");
  ASSERT_TRUE(WaitUntil([&] { return Logged("1620"); }));
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1618", "1604", "1622 1", "1623", "1620"}));
}

TEST_F(ServiceHostTest, OtherControlsAreOnlyLogged) {
  InstallAndStartHostService();
  SERVICE_STATUS status{};
  ASSERT_TRUE(Control(SERVICE_CONTROL_INTERROGATE, status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(LogMessages(), (std::vector<std::string>{"1618", "1604", "1622 4"}));
  EXPECT_EQ(State(), SERVICE_RUNNING);
  WriteHostFile(HostPath(u"C:\\finish-run"), "");
  ASSERT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }));
  EXPECT_EQ(History(), "2 1 3000 0 0\n4 0 0 1 0\n1 0 0 1 0\n");
}

// The handler decides and reports under the report lock: a stop request that arrives after the
// run reported stopped reports and signals nothing. Shutdown stops a service only when its
// accepted controls include shutdown; pre-shutdown where the traits say so.
TEST_F(ServiceHostTest, TheHandlerStopsOnlyWhatIsStillRunning) {
  struct Case {
    const char* name;
    ServiceTraits traits;
    DWORD control;
    bool stopped_first;
    bool signals;
    std::vector<std::string> log;
  } cases[] = {
      {"stop while running",
       kUpdateServiceTraits,
       SERVICE_CONTROL_STOP,
       false,
       true,
       {"1622 1", "1623"}},
      {"stop after stopped", kUpdateServiceTraits, SERVICE_CONTROL_STOP, true, false, {"1622 1"}},
      {"shutdown, not accepted",
       kUpdateServiceTraits,
       SERVICE_CONTROL_SHUTDOWN,
       false,
       false,
       {"1622 5"}},
      {"shutdown, accepted", kFeedbackServiceTraits, SERVICE_CONTROL_SHUTDOWN, false, true, {}},
      {"pre-shutdown", kFeedbackServiceTraits, SERVICE_CONTROL_PRESHUTDOWN, false, true, {}},
      {"feedback stop after stopped",
       kFeedbackServiceTraits,
       SERVICE_CONTROL_STOP,
       true,
       false,
       {}},
  };
  for (const auto& c : cases) {
    glint::service::ResetServiceStateForTesting();
    ServiceHost host(kProgram, kServiceName, u"Tessel Glint Player Update Service", c.traits);
    glint::service::UseServiceHost(&host, nullptr);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetServiceStopEvent(event);
    ReportServiceStatus(SERVICE_RUNNING, 0);
    if (c.stopped_first)
      ReportServiceStatus(SERVICE_STOPPED, 0);
    ClearLog();
    glint::service::ServiceControlHandler(c.control);
    EXPECT_EQ(WaitForSingleObject(event, 0) == WAIT_OBJECT_0, c.signals) << c.name;
    EXPECT_EQ(LogMessages(), c.log) << c.name;
    SetServiceStopEvent(nullptr);
    CloseHandle(event);
  }
  glint::service::ResetServiceStateForTesting();
}

// Runs the stand-in program directly, as the scheduled task does.
DWORD RunDirectly(const std::u16string& program, const std::u16string& argument = u"") {
  std::u16string line = u"\"" + program + u"\"" + (argument.empty() ? u"" : u" " + argument);
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, nullptr,
                      &info))
    return GetLastError();
  WaitForSingleObject(info.hProcess, 60000);
  DWORD code = 1;
  GetExitCodeProcess(info.hProcess, &code);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  return code;
}

TEST_F(ServiceHostTest, OutsideTheScmTheProgramAsksTheScmToStartTheService) {
  ASSERT_TRUE(Host(HostServiceProgram())->Install());
  ClearLog();
  EXPECT_EQ(RunDirectly(HostServiceProgram()), 0u);
  ASSERT_TRUE(WaitUntil([&] { return Exists(u"C:\\run-started"); }));
  // The program's own lines, then the service's start (its 1618 and the starter's 1604 may
  // interleave).
  auto messages = LogMessages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[0], "1618");
  EXPECT_EQ(messages[1], "1619 1063");
  EXPECT_TRUE(Logged("1604"));
  WriteHostFile(HostPath(u"C:\\finish-run"), "");
  ASSERT_TRUE(WaitUntil([&] { return State() == SERVICE_STOPPED; }));
}

TEST_F(ServiceHostTest, ServiceSideFailures) {
  ASSERT_TRUE(Host(HostServiceProgram())->Install());
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  SC_HANDLE service = OpenServiceW(scm, kServiceName, SERVICE_ALL_ACCESS);
  std::u16string no_context = u"\"" + HostServiceProgram() + u"\" no-context";
  ASSERT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   no_context.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr));
  // No update run context: 1241, then stopped.
  ClearLog();
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return Logged("1620"); }));
  EXPECT_TRUE(Logged("1241"));
  EXPECT_EQ(History(), "2 1 3000 0 0\n4 0 0 1 0\n1 0 0 1 0\n");
  // The stop event cannot be created: start-pending straight to stopped.
  ClearLog();
  ASSERT_TRUE(machine::AddFault({"CreateEventW", 8, 0, 1, "glint-test-host-service", ""}));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return Logged("1620"); }));
  EXPECT_EQ(History(), "2 1 3000 0 0\n1 0 0 1 0\n");
  EXPECT_FALSE(Logged("1241"));
  // The handler cannot be registered: 1240 and no status report at all.
  ClearLog();
  ASSERT_TRUE(
      machine::AddFault({"RegisterServiceCtrlHandlerW", 5, 0, 1, "glint-test-host-service", ""}));
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return Logged("1240"); }));
  EXPECT_EQ(History(), "");
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
}

TEST_F(ServiceHostTest, DispatcherTableAllocationFailure) {
  ASSERT_TRUE(machine::AddFault({"alloc:ServiceTable", 8, 0, 1, "glint-test-host-service", ""}));
  SetLastError(0);
  EXPECT_EQ(RunDirectly(HostServiceProgram()), 0u);
  auto messages = LogMessages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[0], "1618");
  EXPECT_EQ(messages[1], "1451 8");
  EXPECT_EQ(messages[2], "1222 1060");  // then asks the SCM, which has no such service
}

}  // namespace
}  // namespace glint::testing
