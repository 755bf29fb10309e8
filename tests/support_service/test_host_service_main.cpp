// glint-test-host-service: the shared service host with the update service's identity and
// traits around a stand-in body, so that the host's service side can be tested before (and
// apart from) the update run. The body marks C:\run-started and returns once C:\finish-run
// exists. Verbose logging is on, so every info line of the host reaches the install log.
#include "common/install_log.h"
#include "platform/kernel32/process_state.h"
#include "platform/windows.h"
#include "service/service_host.h"

namespace {

void Touch(const char16_t* path) {
  HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file != INVALID_HANDLE_VALUE)
    CloseHandle(file);
}

void Body() {
  Touch(u"C:\\run-started");
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  while (GetFileAttributesW(u"C:\\finish-run") == INVALID_FILE_ATTRIBUTES)
    WaitForSingleObject(never, 20);
  CloseHandle(never);
  Touch(u"C:\\run-finished");
}

int Main(int argc, WCHAR** argv) {
  SetVerboseLogging(true);
  WCHAR full[MAX_PATH];
  GetFullPathNameW(argv[0], MAX_PATH, full, nullptr);
  ServiceHost host(full, u"TesselGlintPlayerUpdateSvc", u"Tessel Glint Player Update Service");
  bool no_context = argc > 1 && std::u16string(argv[1]) == u"no-context";
  if (!host.RunServiceDispatcher(no_context ? ServiceBody() : ServiceBody(Body)))
    (void)host.Start();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return glint::platform::RunProgram(argc, argv, {"glint-test-host-service", true}, Main);
}
