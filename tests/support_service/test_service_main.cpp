// glint-test-service [MODE]: a service of its own process for the SCM conformance tests. It
// writes what happens to C:\service-events.txt so that a test can follow it:
//   normal  START_PENDING, RUNNING (accepts stop), STOPPED after a stop control
//   crash   RUNNING, then the process ends without reporting STOPPED
//   once    RUNNING, then STOPPED by itself once C:\finish exists
//   preshutdown / shutdown  RUNNING (accepts stop and that control), STOPPED after that control
//           or a stop control; the control is logged as "<mode> got control N"
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/advapi32/services.h"
#include "platform/kernel32/process_state.h"
#include "platform/text.h"
#include "platform/windows.h"

namespace {

std::string g_mode = "normal";
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
HANDLE g_stop_event = nullptr;
DWORD g_main_thread = 0;
DWORD g_checkpoint = 1;

void Event(const std::string& text) {
  HANDLE file = CreateFileW(u"C:\\service-events.txt", FILE_APPEND_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return;
  std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  CloseHandle(file);
}

void Report(DWORD state, DWORD accepted) {
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, 0, 0, 0, 0};
  if (state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING)
    status.dwCheckPoint = g_checkpoint++;
  SetServiceStatus(g_status_handle, &status);
}

void Handler(DWORD control) {
  bool on_main = GetCurrentThreadId() == g_main_thread;
  Event("control " + std::to_string(control) + (on_main ? " on-main" : " off-main"));
  bool shutdown_control = (g_mode == "preshutdown" && control == SERVICE_CONTROL_PRESHUTDOWN) ||
                          (g_mode == "shutdown" && control == SERVICE_CONTROL_SHUTDOWN);
  if (shutdown_control)
    Event(g_mode + " got control " + std::to_string(control));
  if (control == SERVICE_CONTROL_STOP || shutdown_control) {
    Report(SERVICE_STOP_PENDING, 0);
    SetEvent(g_stop_event);
  }
}

bool FileExists(const char16_t* path) {
  return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

void ServiceMain(DWORD argc, LPWSTR* argv) {
  Event("main argc=" + std::to_string(argc) + " name=" + glint::platform::ToUtf8(argv[0]) +
        (GetCurrentThreadId() == g_main_thread ? " on-main" : " off-main"));
  g_status_handle = RegisterServiceCtrlHandlerW(argv[0], Handler);
  g_stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Report(SERVICE_START_PENDING, 0);
  DWORD accepted = SERVICE_ACCEPT_STOP;
  if (g_mode == "preshutdown")
    accepted |= SERVICE_ACCEPT_PRESHUTDOWN;
  if (g_mode == "shutdown")
    accepted |= SERVICE_ACCEPT_SHUTDOWN;
  Report(SERVICE_RUNNING, accepted);
  Event("running");
  if (g_mode == "crash") {
    std::fflush(nullptr);
    ExitProcess(3);
  }
  while (WaitForSingleObject(g_stop_event, 20) != WAIT_OBJECT_0) {
    if (g_mode == "once" && FileExists(u"C:\\finish"))
      break;
  }
  Event("stopping");
  Report(SERVICE_STOPPED, 0);
}

int Main(int argc, WCHAR** argv) {
  if (argc > 1)
    g_mode = glint::platform::ToUtf8(argv[1]);
  g_main_thread = GetCurrentThreadId();
  std::printf("test service output\n");
  std::fflush(stdout);
  WCHAR cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, cwd);
  Event("start mode=" + g_mode + " cwd=" + glint::platform::ToUtf8(cwd));
  WCHAR name[] = u"GlintTestService";
  SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    Event("dispatcher failed " + std::to_string(GetLastError()));
    return 1;
  }
  Event("dispatcher returned");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return glint::platform::RunProgram(argc, argv, {"glint-test-service", false}, Main);
}
