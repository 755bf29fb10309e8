/*
 * Looks up a service's process id once, in the constructor, and keeps a SYNCHRONIZE handle to that
 * process, which the wait uses and the destructor closes.
 */
#include "feedback/service/service_process.h"

#include "common/api_text.h"

namespace {

// The process id the service control manager reports for a service; 0 when it has none.
DWORD ServiceProcessId(const std::u16string& service_name) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr)
    return 0;
  SC_HANDLE service = OpenServiceW(scm, ApiText(service_name), SERVICE_QUERY_STATUS);
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  bool known = service != nullptr &&
               QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                    reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
  if (service != nullptr)
    CloseServiceHandle(service);
  CloseServiceHandle(scm);
  // A failed open or query gives 0 as well, so the caller sees it just as it sees a stopped
  // service.
  return known && status.dwCurrentState != SERVICE_STOPPED ? status.dwProcessId : 0;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::u16string& service_name) {
  DWORD id = ServiceProcessId(service_name);
  // The handle stays tied to this one process, whereas the bare id could be reused after the
  // process exits.
  if (id != 0)
    process_ = OpenProcess(SYNCHRONIZE, FALSE, id);
}

ServiceProcess::~ServiceProcess() {
  if (process_ != nullptr)
    CloseHandle(process_);
}

bool ServiceProcess::WaitForEnd(DWORD milliseconds) const {
  return process_ == nullptr || WaitForSingleObject(process_, milliseconds) == WAIT_OBJECT_0;
}
