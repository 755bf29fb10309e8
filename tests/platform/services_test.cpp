// The Service Control Manager against the documented Windows behaviour, with a real service
// process (glint-test-service) where the behaviour needs one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/path_map.h"
#include "platform/machine/sessions.h"
#include "platform/text.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/program_runner.h"

namespace glint::testing {
namespace {

using namespace std::chrono_literals;

// Runs the service API in the test's own process against a fresh machine, with service processes
// started by the manager where a test needs them. Tests register services with Create, follow them
// with WaitForState, and read back what the service process wrote with Events and what the manager
// stored with RegistryString. Most waits poll with a deadline, because a service changes state in
// another process and at its own pace.
class ServicesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    scm_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    // Leave no service process behind.
    for (auto name : {u"GlintTest", u"Other"}) {
      // Found by name, since the tests close their own handles. A name that was never registered
      // or is already deleted gives null and is skipped. A test that runs a service under a
      // further name must add it to this list.
      SC_HANDLE s = OpenServiceW(scm_, name, SERVICE_ALL_ACCESS);
      if (s != nullptr) {
        SERVICE_STATUS status;
        // Refused when the service is not running, which is fine here: the wait below then sees
        // SERVICE_STOPPED at once.
        ControlService(s, SERVICE_CONTROL_STOP, &status);
        WaitForState(s, SERVICE_STOPPED);
        CloseServiceHandle(s);
      }
    }
    CloseServiceHandle(scm_);
    MachineTest::TearDown();
  }

  static std::u16string TestServicePath() {
    return machine::MapFromHost(std::filesystem::path(GLINT_BIN_DIR) / "glint-test-service");
  }

  // Returns null on failure and leaves the last error for the caller to check. The display name is
  // derived from the name, "GlintTest" giving "GlintTest display", and tests rely on that form
  // both to read it back and to provoke a clash.
  SC_HANDLE Create(const std::u16string& name,
                   const std::u16string& mode = u"normal",
                   DWORD start = SERVICE_DEMAND_START) {
    std::u16string image = u"\"" + TestServicePath() + u"\" " + mode;
    return CreateServiceW(scm_, name.c_str(), (name + u" display").c_str(), SERVICE_ALL_ACCESS,
                          SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, image.c_str(),
                          nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Polls the status with a deadline; true once the state is reached.
  static bool WaitForState(SC_HANDLE service, DWORD state) {
    // The steady clock keeps the 30 seconds true even if the host's wall clock is changed
    // meanwhile.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    SERVICE_STATUS status{};
    while (std::chrono::steady_clock::now() < deadline) {
      // A failed query counts as "not yet", so a bad handle shows up as false after the full 30
      // seconds and not as an error of its own.
      if (QueryServiceStatus(service, &status) && status.dwCurrentState == state)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Events() { return ReadHostFile(HostPath(u"C:\\service-events.txt")); }

  // Searches everything written so far, so a line from an earlier start in the same test matches
  // as well. Wait for a text that only the awaited step can produce.
  bool WaitForEvent(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Events().find(text) != std::string::npos)
        return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Reads straight from the service's registry key, past the service API, so a test sees what was
  // really stored. A missing key or value gives nullopt, which stays distinct from an empty
  // string.
  std::optional<std::u16string> RegistryString(const std::u16string& name, const char16_t* value) {
    HKEY key = nullptr;
    std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + name;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
      return std::nullopt;
    WCHAR buffer[1024];
    DWORD size = sizeof(buffer), type = 0;
    LSTATUS status =
        RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS)
      return std::nullopt;
    // The size is in bytes and counts the terminator: "LocalSystem" has 11 characters and takes 24
    // bytes, and 24 / 2 - 1 gives 11 again. The value must therefore have been stored with its
    // terminator.
    return std::u16string(buffer, size / 2 - 1);
  }

  SC_HANDLE scm_ = nullptr;
};

TEST_F(ServicesTest, OpenManagerAndServiceArguments) {
  // The sentinel goes in before each call that should fail, so the code checked afterwards must
  // have been set by that call and cannot be a leftover.
  SetLastError(kSentinel);
  // Windows knows this database name, so it gets an error of its own; the unknown name below is
  // merely invalid.
  EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DATABASE_DOES_NOT_EXIST);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenSCManagerW(nullptr, u"Other", SC_MANAGER_CONNECT), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);
  SC_HANDLE active = OpenSCManagerW(nullptr, u"ServicesActive", SC_MANAGER_CONNECT);
  EXPECT_NE(active, nullptr);
  EXPECT_TRUE(CloseServiceHandle(active));
  SetLastError(kSentinel);
  // The test opens no handle between the two closes, so the old value cannot have been given to a
  // new one.
  EXPECT_FALSE(CloseServiceHandle(active));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

  // The first row has a good name and no manager, so only the handle can be at fault. The next
  // three names are malformed; the last is well formed but not registered, and gets a different
  // error.
  struct Case {
    SC_HANDLE scm;
    const char16_t* name;
    DWORD error;
  } cases[] = {{nullptr, u"GlintTest", ERROR_INVALID_HANDLE},
               {scm_, u"", ERROR_INVALID_NAME},
               {scm_, u"a\\b", ERROR_INVALID_NAME},
               {scm_, u"a/b", ERROR_INVALID_NAME},
               {scm_, u"NoSuchService", ERROR_SERVICE_DOES_NOT_EXIST}};
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(OpenServiceW(c.scm, c.name, SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.name);
  }
}

TEST_F(ServicesTest, CreateStoresTheRegistrationAndIsStopped) {
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(RegistryString(u"GlintTest", u"ObjectName"), u"LocalSystem");
  EXPECT_EQ(RegistryString(u"GlintTest", u"DisplayName"), u"GlintTest display");
  // The command line is stored as given, with its quotes and the mode argument.
  EXPECT_EQ(RegistryString(u"GlintTest", u"ImagePath"), u"\"" + TestServicePath() + u"\" normal");
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
  // A service that has not run yet is stopped like any other; only this exit code tells the two
  // apart.
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  // Names are compared without case.
  SC_HANDLE again = OpenServiceW(scm_, u"glinttest", SERVICE_QUERY_STATUS);
  EXPECT_NE(again, nullptr);
  CloseServiceHandle(again);

  SetLastError(kSentinel);
  EXPECT_EQ(Create(u"GLINTTEST"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
  SetLastError(kSentinel);
  // The service name is free here, but its display name already belongs to GlintTest. That clash
  // has its own error, different from the one for a taken service name.
  EXPECT_EQ(CreateServiceW(scm_, u"Other", u"GlintTest display", SERVICE_ALL_ACCESS, 0x10, 3, 1,
                           u"C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_DUPLICATE_SERVICE_NAME);
  // Each row spoils one field: an empty name, an empty image, type 0x1, start 9, a slash in the
  // name. An empty name is an invalid parameter here, while OpenServiceW calls it an invalid name.
  // "Other" can appear in several rows because none of them may register it.
  struct Case {
    const char16_t* name;
    DWORD type;
    DWORD start;
    const char16_t* image;
    DWORD error;
  } cases[] = {{u"", 0x10, 3, u"C:\\x.exe", ERROR_INVALID_PARAMETER},
               {u"Other", 0x10, 3, u"", ERROR_INVALID_PARAMETER},
               {u"Other", 0x1, 3, u"C:\\x.exe", ERROR_INVALID_PARAMETER},
               {u"Other", 0x10, 9, u"C:\\x.exe", ERROR_INVALID_PARAMETER},
               {u"Oth/er", 0x10, 3, u"C:\\x.exe", ERROR_INVALID_NAME}};
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(CreateServiceW(scm_, c.name, nullptr, SERVICE_ALL_ACCESS, c.type, c.start, 1, c.image,
                             nullptr, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.name);
  }
  SC_HANDLE connect_only = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SetLastError(kSentinel);
  // The name is free and the arguments are good, so the refusal can only come from the manager
  // handle, which was opened without the right to create services.
  EXPECT_EQ(CreateServiceW(connect_only, u"Other", nullptr, SERVICE_ALL_ACCESS, 0x10, 3, 1,
                           u"C:\\x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(connect_only);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, ChangeConfigurationAndDescription) {
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_NE(service, nullptr);
  WCHAR text[] = u"A description";
  SERVICE_DESCRIPTIONW description{text};
  EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(RegistryString(u"GlintTest", u"Description"), u"A description");
  description.lpDescription = nullptr;  // keeps it
  EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(RegistryString(u"GlintTest", u"Description"), u"A description");
  WCHAR empty[] = u"";
  description.lpDescription = empty;  // removes it
  EXPECT_TRUE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(RegistryString(u"GlintTest", u"Description"), std::nullopt);
  SetLastError(kSentinel);
  EXPECT_FALSE(ChangeServiceConfig2W(service, 2, &description));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_LEVEL);

  // SERVICE_NO_CHANGE and null pointers leave their fields alone, so this call sets just the image
  // path and the display name.
  EXPECT_TRUE(ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                                   u"C:\\new.exe", nullptr, nullptr, nullptr, nullptr, nullptr,
                                   u"New display"));
  EXPECT_EQ(RegistryString(u"GlintTest", u"ImagePath"), u"C:\\new.exe");
  EXPECT_EQ(RegistryString(u"GlintTest", u"DisplayName"), u"New display");

  // Rights belong to the handle and not to the service: `service` may still change everything
  // while this second handle to the same service is refused.
  SC_HANDLE query_only = OpenServiceW(scm_, u"GlintTest", SERVICE_QUERY_STATUS);
  SetLastError(kSentinel);
  // `description` still holds the empty text that was accepted through `service`, so the request
  // itself is valid and only the handle's rights can fail it.
  EXPECT_FALSE(ChangeServiceConfig2W(query_only, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteService(query_only));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(query_only);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, StartControlAndStopARealService) {
  // Must be set before the start: without it the program's output is not kept, and the log checked
  // at the end would not exist.
  SetProfile("services", "output", "file");
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_NE(service, nullptr);
  SERVICE_STATUS status{};
  SetLastError(kSentinel);
  // The call fails but still fills in the status, which is why the state can be checked after it.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);

  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // No arguments are passed, yet argc is 1, because Windows puts a service name first. The service
  // main reports "off-main" and the control handler further down "on-main", since the dispatcher
  // calls handlers on the thread that it was started on.
  EXPECT_TRUE(WaitForEvent("main argc=1 name=GlintTestService off-main"));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  SetLastError(kSentinel);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_INTERROGATE, &status));
  EXPECT_EQ(status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(WaitForEvent("control 4 on-main"));
  SetLastError(kSentinel);
  // This service does not accept pause, so the control is invalid for it. The shutdown control
  // below is refused as a bad parameter, because callers may not send it at all.
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_SERVICE_CONTROL);
  SetLastError(kSentinel);
  EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_SHUTDOWN, &status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  // The latest report: the handler's stop-pending, or stopped when the service was that quick.
  EXPECT_TRUE(status.dwCurrentState == SERVICE_STOP_PENDING ||
              status.dwCurrentState == SERVICE_STOPPED)
      << status.dwCurrentState;
  EXPECT_TRUE(WaitForEvent("control 1 on-main"));
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  // The service can report SERVICE_STOPPED before its dispatcher has returned, so this last line
  // needs a wait of its own.
  EXPECT_TRUE(WaitForEvent("dispatcher returned"));
  std::string events = Events();
  EXPECT_NE(events.find("start mode=normal cwd=C:\\Windows\\system32"), std::string::npos);
  EXPECT_NE(ReadHostFile(machine_root() / "state" / "services" / "GlintTest.log")
                .find("test service output"),
            std::string::npos);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, DispatcherOutsideAServiceStartFailsWith1063) {
  std::u16string line = u"\"" + TestServicePath() + u"\" normal";
  // Started as an ordinary process, the test service has no manager waiting for it, so its
  // dispatcher cannot connect and reports 1063.
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             nullptr, &info));
  // Once the process has ended its events are complete, so they can be read once, without polling.
  EXPECT_EQ(WaitForSingleObject(info.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(info.hProcess);
  CloseHandle(info.hThread);
  EXPECT_NE(Events().find("dispatcher failed 1063"), std::string::npos);
  SetLastError(kSentinel);
  // The test process is no service either, so it cannot register a handler.
  EXPECT_EQ(RegisterServiceCtrlHandlerW(u"x", [](DWORD) {}), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_IN_EXE);
}

TEST_F(ServicesTest, DeletingARunningServiceWaitsUntilItStops) {
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  // This only marks the service. It goes away once it has stopped and its last handle is closed,
  // and the steps below meet these two conditions one after the other.
  EXPECT_TRUE(DeleteService(service));
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteService(service));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SetLastError(kSentinel);
  // The name stays taken while the mark stands, and the error says so instead of the usual
  // ERROR_SERVICE_EXISTS.
  EXPECT_EQ(Create(u"GlintTest"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  WCHAR text[] = u"x";
  SERVICE_DESCRIPTIONW description{text};
  SetLastError(kSentinel);
  EXPECT_FALSE(ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  SC_HANDLE second = OpenServiceW(scm_, u"GlintTest", SERVICE_ALL_ACCESS);
  EXPECT_NE(second, nullptr);  // still there while it runs
  SERVICE_STATUS status{};
  EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  SetLastError(kSentinel);
  // Being stopped does not lift the mark: the service cannot run again while open handles keep it
  // registered.
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_TRUE(CloseServiceHandle(second));
  EXPECT_NE(RegistryString(u"GlintTest", u"ImagePath"), std::nullopt);  // one handle left
  // With the service stopped, closing the last handle is what removes the registry key and frees
  // the name.
  EXPECT_TRUE(CloseServiceHandle(service));
  EXPECT_EQ(RegistryString(u"GlintTest", u"ImagePath"), std::nullopt);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenServiceW(scm_, u"GlintTest", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServicesTest, OutputGoesNowhereUnlessTheMachineKeepsItUnderItsBound) {
  const std::filesystem::path log = machine_root() / "state" / "services" / "GlintTest.log";
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // Shows that the program really ran, so the missing log below means that its output was dropped
  // and not that there was none.
  ASSERT_TRUE(WaitForEvent("main argc=1"));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  EXPECT_FALSE(std::filesystem::exists(log));
  CloseServiceHandle(service);

  // Kept, a program that writes 300,000 bytes leaves two files of at most the bound: the last
  // part and the part before it. The program never connects, which is its own failure (1053).
  SetProfile("services", "output", "file");
  // 64 KB is the 65,536 bytes checked for each file below. Two such files hold 131,072 bytes, less
  // than half of what the program writes, so the oldest output has to be dropped.
  SetProfile("services", "output_limit_kb", "64");
  WriteHostFile(HostPath(u"C:\\svc\\chatty.exe"),
                "#!/bin/sh\nhead -c 300000 /dev/zero | tr '\\0' x\necho\necho done\n");
  SC_HANDLE chatty =
      CreateServiceW(scm_, u"Other", u"Other display", SERVICE_ALL_ACCESS,
                     SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                     u"C:\\svc\\chatty.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(chatty, nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(StartServiceW(chatty, 0, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  const std::filesystem::path other = machine_root() / "state" / "services" / "Other.log";
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The start can fail before all the output has reached the log, so poll for the program's last
  // line.
  while (ReadHostFile(other).find("done\n") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  std::string last = ReadHostFile(other);
  std::string before = ReadHostFile(other.string() + ".1");
  EXPECT_TRUE(last.ends_with("x\ndone\n"));
  EXPECT_LE(last.size(), 65536u);
  // The search for other characters below would also succeed on an empty file, so the size is
  // checked first. The line break and "done" come last and belong in the newer file only.
  EXPECT_GT(before.size(), 0u);
  EXPECT_LE(before.size(), 65536u);
  EXPECT_EQ(before.find_first_not_of('x'), std::string::npos);
  CloseServiceHandle(chatty);
}

TEST_F(ServicesTest, AProcessThatDiesIsSeenAsStopped) {
  SC_HANDLE service = Create(u"GlintTest", u"crash");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
  // Nobody sends a stop here: the manager has to notice by itself that the process is gone.
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  SERVICE_STATUS status{};
  ASSERT_TRUE(QueryServiceStatus(service, &status));
  EXPECT_EQ(status.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();  // and can be started again
  WaitForState(service, SERVICE_STOPPED);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, StartFailures) {
  // The program runs but never connects. Its 60 seconds far outlast the timeout set below, so the
  // start fails for want of a connection and not because the program ended. With exec the shell
  // becomes the sleep, so there is no child process to leave behind.
  WriteHostFile(HostPath(u"C:\\svc\\silent.exe"), "#!/bin/sh\nexec sleep 60\n");
  HKEY control = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control", 0, nullptr,
                            0, KEY_ALL_ACCESS, nullptr, &control, nullptr),
            ERROR_SUCCESS);
  // In milliseconds; it keeps the last row from waiting for the default timeout.
  DWORD timeout = 300;
  RegSetValueExW(control, u"ServicesPipeTimeout", 0, REG_DWORD,
                 reinterpret_cast<const BYTE*>(&timeout), sizeof(timeout));
  RegCloseKey(control);
  // silent.exe was written to C:\svc, so that folder exists and only the file is missing in the
  // first row; in the second the folder is missing too. The disabled row uses a program that can
  // be run, so only its start type can stop it.
  struct Case {
    const char16_t* image;
    DWORD start;
    DWORD error;
  } cases[] = {{u"C:\\svc\\absent.exe", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
               {u"C:\\nofolder\\absent.exe", SERVICE_DEMAND_START, ERROR_PATH_NOT_FOUND},
               {u"C:\\svc\\silent.exe", SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
               {u"C:\\svc\\silent.exe", SERVICE_DEMAND_START, ERROR_SERVICE_REQUEST_TIMEOUT}};
  for (const auto& c : cases) {
    SC_HANDLE service = CreateServiceW(scm_, u"Other", nullptr, SERVICE_ALL_ACCESS, 0x10, c.start,
                                       1, c.image, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr);
    SetLastError(kSentinel);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), c.error) << platform::ToUtf8(c.image);
    SERVICE_STATUS status{};
    EXPECT_TRUE(QueryServiceStatus(service, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    // Deleting a stopped service and closing its only handle removes it at once, so the next row
    // can register "Other" again.
    EXPECT_TRUE(DeleteService(service));
    EXPECT_TRUE(CloseServiceHandle(service));
  }
  SC_HANDLE service = Create(u"GlintTest");
  // The injected 5 is ERROR_ACCESS_DENIED. GlintTest has a good registration, so the failure can
  // only come from the fault.
  ASSERT_TRUE(machine::AddFault({"StartServiceW", 5, 0, 1, "", ""}));
  SetLastError(kSentinel);
  EXPECT_FALSE(StartServiceW(service, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, QueryStatusExGivesTheProcess) {
  SC_HANDLE service = Create(u"GlintTest");
  BYTE buffer[64];
  DWORD needed = 0;
  SetLastError(kSentinel);
  // SERVICE_STATUS_PROCESS is nine DWORDs, 36 bytes, so 35 is one byte short. The call must fail
  // and still report the size it needs.
  EXPECT_FALSE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, buffer, 35, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(needed, 36u);
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  ASSERT_TRUE(
      QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, buffer, sizeof(buffer), &needed));
  SERVICE_STATUS_PROCESS info;
  // Copied out because a BYTE array need not be aligned for the structure.
  std::memcpy(&info, buffer, sizeof(info));
  EXPECT_EQ(info.dwCurrentState, SERVICE_RUNNING);
  EXPECT_NE(info.dwProcessId, 0u);
  CloseServiceHandle(service);
}

TEST_F(ServicesTest, MachineToolShowsAndControlsServices) {
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_NE(service, nullptr);
  ProgramOptions options;
  options.machine = machine_root();
  // Each call is a process of its own working on the same machine directory, so these steps also
  // show that the tool and the handle held by this test see the same service.
  auto tool = [&](std::vector<std::string> args) {
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  };
  auto run = tool({"service", "config", "GlintTest"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.output.find("START_TYPE         : 3"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("SERVICE_START_NAME : LocalSystem"), std::string::npos);
  run = tool({"service", "start", "GlintTest"});
  ASSERT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  run = tool({"service", "query", "GlintTest"});
  EXPECT_NE(run.output.find("4  RUNNING"), std::string::npos) << run.output;
  run = tool({"service", "stop", "GlintTest"});
  EXPECT_EQ(run.exit_code, 0) << run.output;
  ASSERT_TRUE(WaitForState(service, SERVICE_STOPPED));
  run = tool({"service", "stop", "GlintTest"});
  EXPECT_EQ(run.exit_code, 1);
  // 1062 is ERROR_SERVICE_NOT_ACTIVE: the service has already stopped. 1060 at the end is
  // ERROR_SERVICE_DOES_NOT_EXIST.
  EXPECT_NE(run.output.find("error 1062"), std::string::npos) << run.output;
  run = tool({"service", "delete", "GlintTest"});
  EXPECT_EQ(run.exit_code, 0);
  // The tool's delete only marks the service while this handle is open, so it must be closed
  // before the query can find nothing.
  CloseServiceHandle(service);
  run = tool({"service", "query", "GlintTest"});
  EXPECT_NE(run.output.find("error 1060"), std::string::npos) << run.output;
}

// A process handle is signaled once the process has ended, as on Windows: a service process
// that reported SERVICE_STOPPED may still run a moment, and until then the handle is not.
TEST_F(ServicesTest, ProcessHandleIsSignaledWhenTheProcessEnds) {
  SC_HANDLE service = Create(u"GlintTest");
  ASSERT_TRUE(StartServiceW(service, 0, nullptr));
  ASSERT_TRUE(WaitForState(service, SERVICE_RUNNING));
  SERVICE_STATUS_PROCESS info{};
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&info),
                                   sizeof info, &needed));
  // Opened while the service runs, since its process id stops being valid once the process has
  // ended.
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId);
  ASSERT_NE(process, nullptr);
  SetLastError(kSentinel);
  // A zero timeout only looks. Running out of time is a result and not an error, so the last error
  // must stay untouched.
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  EXPECT_EQ(GetLastError(), kSentinel);
  SERVICE_STATUS status{};
  ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
  EXPECT_EQ(WaitForSingleObject(process, 30000), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0);  // stays signaled
  // Closed before the id is tried again, because on Windows an open handle keeps an ended
  // process's object alive.
  EXPECT_TRUE(CloseHandle(process));
  // Once ended, its id names no process.
  SetLastError(kSentinel);
  EXPECT_EQ(OpenProcess(SYNCHRONIZE, FALSE, info.dwProcessId), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);

  // A session's explorer.exe ends when its user logs off.
  ASSERT_TRUE(machine::LogOnUser(u"alice"));
  // alice is the first user to log on, so her session is number 1.
  HANDLE explorer = OpenProcess(SYNCHRONIZE, FALSE, machine::ExplorerProcessId(1));
  ASSERT_NE(explorer, nullptr);
  EXPECT_EQ(WaitForSingleObject(explorer, 0), WAIT_TIMEOUT);
  ASSERT_TRUE(machine::LogOffUser(u"alice"));
  // No waiting time is allowed: the explorer must have ended by the time LogOffUser returns.
  EXPECT_EQ(WaitForSingleObject(explorer, 0), WAIT_OBJECT_0);
  CloseHandle(explorer);
  CloseServiceHandle(service);
}

// The registered profiles: SID subkeys of ProfileList with their ProfileImagePath.
std::map<std::u16string, std::u16string> RegisteredProfiles() {
  std::map<std::u16string, std::u16string> profiles;
  HKEY list = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE,
                    u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", 0, KEY_READ,
                    &list) != ERROR_SUCCESS)
    return profiles;
  WCHAR name[256];
  for (DWORD i = 0;; ++i) {
    // Set again in each round, because the call replaces the buffer's size with the length of the
    // name it found, without the terminator.
    DWORD length = 256;
    if (RegEnumKeyExW(list, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
      break;
    WCHAR path[512] = {};
    // Keeps the last character out of reach, so the zeroed buffer stays terminated even if the
    // stored text has no terminator.
    DWORD size = sizeof(path) - 2;
    HKEY key = nullptr;
    if (RegOpenKeyExW(list, name, 0, KEY_READ, &key) == ERROR_SUCCESS) {
      (void)RegQueryValueExW(key, u"ProfileImagePath", nullptr, nullptr,
                             reinterpret_cast<BYTE*>(path), &size);
      RegCloseKey(key);
    }
    // A key without a ProfileImagePath is still listed, with an empty path.
    profiles[std::u16string(name, length)] = path;
  }
  RegCloseKey(list);
  return profiles;
}

TEST_F(ServicesTest, LogonRegistersTheUsersProfileOnce) {
  ProgramOptions options;
  options.machine = machine_root();
  // alice is logged on by the tool's process and bob by this one, so both ways of logging on must
  // register profiles in the same list.
  ASSERT_EQ(RunBuiltProgram(BuiltProgram("glint-machine"), {"logon", "alice"}, options).exit_code,
            0);
  ASSERT_TRUE(machine::LogOnUser(u"bob"));
  ASSERT_TRUE(machine::LogOffUser(u"alice"));
  ASSERT_TRUE(machine::LogOnUser(u"alice"));  // the same profile, the same SID
  std::map<std::u16string, std::u16string> users;
  for (const auto& [sid, path] : RegisteredProfiles()) {
    // Keeps the user accounts and leaves out system ones such as S-1-5-18. The map is turned
    // round, path to SID, so each user's SID can be looked up by folder.
    if (sid.rfind(u"S-1-5-21-", 0) == 0)
      users[path] = sid;
  }
  ASSERT_EQ(users.size(), 2u);
  EXPECT_TRUE(users.count(u"C:\\Users\\alice"));
  EXPECT_TRUE(users.count(u"C:\\Users\\bob"));
  EXPECT_NE(users[u"C:\\Users\\alice"], users[u"C:\\Users\\bob"]);
  // The value comes back with %systemroot% in place, because RegQueryValueExW does not expand
  // variables.
  EXPECT_EQ(RegisteredProfiles()[u"S-1-5-18"], u"%systemroot%\\system32\\config\\systemprofile");
}

TEST_F(ServicesTest, MachineToolLogsUsersOnAndOff) {
  ProgramOptions options;
  options.machine = machine_root();
  auto tool = [&](std::vector<std::string> args) {
    return RunBuiltProgram(BuiltProgram("glint-machine"), args, options);
  };
  EXPECT_EQ(tool({"logon", "alice"}).exit_code, 0);
  EXPECT_EQ(tool({"logon", "bob"}).exit_code, 0);
  // User names match without case, and the message repeats the name as it was typed.
  EXPECT_EQ(tool({"logon", "ALICE"}).output, "ALICE is already logged on (session 1)\n");
  EXPECT_EQ(ReadHostFile(machine_root() / "state/sessions.txt"), "1 alice\n2 bob\n");
  EXPECT_TRUE(std::filesystem::is_directory(HostPath(u"C:\\Users\\alice\\AppData\\Roaming")));
  EXPECT_EQ(tool({"logoff", "alice"}).exit_code, 0);
  // Logging off a user who is not logged on fails with 1, while a malformed name, as in the last
  // line, gives 2.
  EXPECT_EQ(tool({"logoff", "alice"}).exit_code, 1);
  EXPECT_EQ(tool({"logon", "carol"}).exit_code, 0);  // takes the free session id
  // carol gets number 1, which alice gave up, but stands after bob: the file keeps the order of
  // logging on and not that of the numbers.
  EXPECT_EQ(ReadHostFile(machine_root() / "state/sessions.txt"), "2 bob\n1 carol\n");
  EXPECT_EQ(tool({"logon", "bad/name"}).exit_code, 2);
}

}  // namespace
}  // namespace glint::testing
