// The SCM operations of ServiceHost and the install sequences. Each operation opens what it
// needs, does one thing and closes everything it opened, whatever happens.
#include "service/service_host.h"

#include "common/api_text.h"
#include "common/install_log.h"

namespace {

constexpr const char16_t* kMissingLocalization = u"MISSING LOCALIZATION";

// Closes an SCM handle when it goes out of scope.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr)
      CloseServiceHandle(handle_);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  explicit operator bool() const { return handle_ != nullptr; }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

}  // namespace

ServiceHost::ServiceHost(std::u16string binary_path,
                         std::u16string service_name,
                         std::u16string display_name,
                         const ServiceTraits& traits,
                         Hooks hooks)
    : binary_path_(std::move(binary_path)),
      service_name_(std::move(service_name)),
      display_name_(std::move(display_name)),
      traits_(traits),
      hooks_(std::move(hooks)) {}

std::u16string ServiceHost::QuotedBinaryPath() const {
  if (binary_path_.find(u' ') == std::u16string::npos)
    return binary_path_;
  return u"\"" + binary_path_ + u"\"";
}

std::u16string ServiceHost::Description() {
  WCHAR buffer[1024];
  int length = LoadStringW(nullptr, 120, buffer, 1024);
  if (length <= 0)
    return kMissingLocalization;
  return FromApi(buffer, static_cast<std::size_t>(length));
}

bool ServiceHost::Exists() const {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    if (traits_.logs)
      LogLastError(1302);
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_ALL_ACCESS));
  return static_cast<bool>(service);
}

bool ServiceHost::Create() const {
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!scm) {
      if (traits_.logs)
        LogLastError(1219);
      return false;
    }
    std::u16string image = QuotedBinaryPath();
    ScHandle service(CreateServiceW(scm.get(), ApiText(service_name_), ApiText(display_name_),
                                    SERVICE_START | SERVICE_STOP, SERVICE_WIN32_OWN_PROCESS,
                                    traits_.start_type, SERVICE_ERROR_NORMAL, ApiText(image),
                                    nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
      if (traits_.logs)
        LogLastError(1220);
      return false;
    }
    if (traits_.logs)
      LogCode(LogLevel::kInfo, 1603);
  }
  return SetDescription();
}

bool ServiceHost::Start() const {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    if (traits_.logs)
      LogLastError(1221);
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_ALL_ACCESS));
  if (!service) {
    if (traits_.logs)
      LogLastError(1222);
    return false;
  }
  if (!StartServiceW(service.get(), 0, nullptr)) {
    if (traits_.logs)
      LogLastError(1223);
    return false;
  }
  if (traits_.logs)
    LogCode(LogLevel::kInfo, 1604);
  return true;
}

bool ServiceHost::Stop() const {
  DWORD error = 0;
  return StopWithError(error);
}

bool ServiceHost::StopWithError(DWORD& error, bool stopped_is_done) const {
  error = 0;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    if (traits_.logs)
      LogLastError(1224);
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_ALL_ACCESS));
  if (!service) {
    if (traits_.logs)
      LogLastError(1225);
    return false;
  }
  SERVICE_STATUS status{};
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
    error = GetLastError();
    if (traits_.logs && !(stopped_is_done && error == ERROR_SERVICE_NOT_ACTIVE))
      LogLastError(1226);
    return traits_.stop_accepts_stopped && status.dwCurrentState == SERVICE_STOPPED;
  }
  if (traits_.logs)
    LogCode(LogLevel::kInfo, 1605);
  return true;
}

bool ServiceHost::Delete() const {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    if (traits_.logs)
      LogLastError(1227);
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_ALL_ACCESS));
  if (!service) {
    if (traits_.logs)
      LogLastError(1228);
    return false;
  }
  if (!DeleteService(service.get())) {
    if (traits_.logs)
      LogLastError(1229);
    return false;
  }
  if (traits_.logs)
    LogCode(LogLevel::kInfo, 1606);
  return true;
}

bool ServiceHost::SetDescription() const {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm) {
    if (traits_.logs)
      LogLastError(1230);
    return false;
  }
  ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_CHANGE_CONFIG));
  if (!service) {
    if (traits_.logs)
      LogLastError(1231);
    return false;
  }
  std::u16string text = Description();
  SERVICE_DESCRIPTIONW description{ApiBuffer(text)};
  if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &description)) {
    if (traits_.logs)
      LogLastError(1232);
    return false;
  }
  return true;
}

bool ServiceHost::Reconfigure() const {
  {
    ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) {
      if (traits_.logs)
        LogLastError(1303);
      return false;
    }
    ScHandle service(OpenServiceW(scm.get(), ApiText(service_name_), SERVICE_CHANGE_CONFIG));
    if (!service) {
      if (traits_.logs)
        LogLastError(1304);
      return false;
    }
    std::u16string image = QuotedBinaryPath();
    // A failed change is only a warning: the description is still brought up to date, and its
    // result is the operation's result.
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              SERVICE_NO_CHANGE, ApiText(image), nullptr, nullptr, nullptr, nullptr,
                              nullptr, ApiText(display_name_)) &&
        traits_.logs)
      LogCodeError(LogLevel::kWarning, 1427, GetLastError());
  }
  return SetDescription();
}

bool ServiceHost::Install() const {
  bool ok;
  if (Exists()) {
    // The update service is stopped except during its hourly run, so its stop control is
    // normally refused with "not active". Such a service is already where the stop would have
    // put it: nothing is logged for it, and it is reconfigured all the same (a packager who
    // installs from a new folder must leave the service pointing at the new program). Any
    // other stop failure is an error and skips the reconfiguration.
    DWORD stop_error = 0;
    ok = StopWithError(stop_error, /*stopped_is_done=*/true);
    if (ok || stop_error == ERROR_SERVICE_NOT_ACTIVE)
      ok = Reconfigure();
  } else {
    ok = Create();
  }
  bool task = CreateDefaultTask();
  return ok && task;
}

bool ServiceHost::Uninstall() const {
  if (hooks_.delete_state)
    (void)hooks_.delete_state();
  bool task = hooks_.delete_task ? hooks_.delete_task() : false;
  if (!Exists())
    return task;
  (void)Stop();
  bool deleted = Delete();
  return deleted && task;
}

bool ServiceHost::CreateDefaultTask() const {
  return hooks_.create_default_task ? hooks_.create_default_task(binary_path_) : false;
}
