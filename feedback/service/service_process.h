// The process of a running service, held from before the service is asked to stop until the
// process has ended. A service reports SERVICE_STOPPED before its process exits; "-install" and
// "-uninstall" must not delete the data until the process is gone, or a thread still finishing
// could write into the tree being deleted. The process id is taken while the service runs,
// because the service control manager stops reporting it once the service is stopped.
#pragma once

#include <string>

#include "platform/windows.h"

class ServiceProcess {
 public:
  // Opens the process of the named service when the service has one (any state but stopped);
  // otherwise holds nothing.
  explicit ServiceProcess(const std::u16string& service_name);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  bool held() const { return process_ != nullptr; }
  // Waits up to `milliseconds` of the machine's time for the process to end; true when it has
  // ended (or none was held).
  bool WaitForEnd(DWORD milliseconds) const;

 private:
  HANDLE process_ = nullptr;
};
