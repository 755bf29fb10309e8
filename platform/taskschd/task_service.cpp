// The task service, its folders and registered tasks (ITaskService, ITaskFolder,
// IRegisteredTask) over the task store.
#include <atomic>
#include <ctime>

#include "platform/machine/clock.h"

#include "platform/machine/fault_plan.h"
#include "platform/taskschd/com_object.h"
#include "platform/taskschd/task_objects.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

// The BSTR handed out is a fresh allocation that the caller owns and frees with SysFreeString. The
// copy runs from c_str(), so it ends at the first null character inside value.
HRESULT Text(const std::u16string& value, BSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  *out = SysAllocString(value.c_str());
  return *out ? S_OK : E_OUTOFMEMORY;
}

// The last component of a path: "\Vendor\Updater" gives "Updater", and a path without a backslash
// comes back whole. The root path "\" would give an empty name, which is why
// FolderObject::get_Name answers that case itself.
std::u16string TaskName(std::u16string_view path) {
  std::size_t slash = path.find_last_of(u'\\');
  return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

// "SYSTEM" in its spellings: the task runs as LocalSystem, stored under its well-known SID.
bool IsSystemAccount(std::u16string_view user) {
  return EqualsIgnoreCase(user, u"SYSTEM") || EqualsIgnoreCase(user, u"NT AUTHORITY\\SYSTEM") ||
         user == u"S-1-5-18";
}

// A snapshot of one task: path_ and d_ are fixed at construction, and the getters answer from them
// without going back to the store. A later registration or deletion under the same path does not
// show here; GetTask has to be called again.
class RegisteredTaskObject : public ComObject<IRegisteredTask> {
 public:
  RegisteredTaskObject(std::u16string path, tasks::Definition d)
      : path_(std::move(path)), d_(std::move(d)) {}
  HRESULT get_Name(BSTR* v) override { return Text(TaskName(path_), v); }
  HRESULT get_Path(BSTR* v) override { return Text(path_, v); }
  HRESULT get_Enabled(VARIANT_BOOL* v) override {
    if (v == nullptr)
      return E_POINTER;
    *v = d_.settings.enabled ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // A copy: changes reach the store only through RegisterTaskDefinition.
  HRESULT get_Definition(ITaskDefinition** v) override {
    GLINT_COM_FAULT("IRegisteredTask::get_Definition");
    if (v == nullptr)
      return E_POINTER;
    *v = NewDefinitionObject(tasks::Clone(d_));
    return S_OK;
  }
  HRESULT get_Xml(BSTR* v) override { return Text(tasks::WriteTaskXml(d_), v); }

 private:
  std::u16string path_;
  tasks::Definition d_;
};

// Holds only its path and caches no tasks, so each call works on the store as it is at that
// moment, and two objects for the same folder see the same tasks.
class FolderObject : public ComObject<ITaskFolder> {
 public:
  explicit FolderObject(std::u16string path) : path_(std::move(path)) {}
  HRESULT get_Name(BSTR* v) override { return Text(path_ == u"\\" ? path_ : TaskName(path_), v); }
  HRESULT get_Path(BSTR* v) override { return Text(path_, v); }

  HRESULT GetTask(BSTR name, IRegisteredTask** task) override {
    // Cleared before anything can fail, so that the error returns below leave the caller with null
    // and not a stale pointer.
    if (task != nullptr)
      *task = nullptr;
    GLINT_COM_FAULT("ITaskFolder::GetTask");
    if (name == nullptr)
      return E_INVALIDARG;
    if (task == nullptr)
      return E_POINTER;
    std::u16string path = Qualified(name);
    tasks::Definition d;
    // Errors of the store and of the XML reader go back to the caller unchanged.
    HRESULT hr = tasks::LoadTask(path, d);
    if (FAILED(hr))
      return hr;
    *task = new RegisteredTaskObject(path, std::move(d));
    return S_OK;
  }

  HRESULT DeleteTask(BSTR name, LONG) override {
    GLINT_COM_FAULT("ITaskFolder::DeleteTask");
    // An empty name would qualify to the folder's own path, so it is refused before the store is
    // asked.
    if (name == nullptr || *name == 0)
      return E_ACCESSDENIED;
    return tasks::DeleteStoredTask(Qualified(name));
  }

  // The order matters: copy, fill in starts, validate, apply the account, compare the flags with
  // what is stored, and only then write. Up to SaveTask the store is only read, so a refused
  // registration leaves the stored task as it was.
  HRESULT RegisterTaskDefinition(BSTR path,
                                 ITaskDefinition* definition,
                                 LONG flags,
                                 VARIANT user,
                                 VARIANT password,
                                 TASK_LOGON_TYPE logon,
                                 VARIANT,
                                 IRegisteredTask** task) override {
    if (task != nullptr)
      *task = nullptr;
    GLINT_COM_FAULT("ITaskFolder::RegisterTaskDefinition");
    const tasks::Definition* source = DefinitionOf(definition);
    if (path == nullptr || *path == 0 || source == nullptr)
      return E_INVALIDARG;
    // The work is done on a deep copy, so the stamped start times, the account and the disabled
    // flag never appear in the definition object the caller still holds.
    tasks::Definition d = tasks::Clone(*source);
    // Has to run before Validate, which rejects a time or daily trigger whose start boundary does
    // not parse, an empty one included.
    StampMissingStartBoundaries(d);
    if (HRESULT hr = Validate(d); FAILED(hr))
      return hr;
    // Without a non-empty user string the principal already in the definition stays, and the logon
    // argument has no effect.
    if (user.vt == VT_BSTR && user.bstrVal != nullptr && *user.bstrVal != 0) {
      if (IsSystemAccount(user.bstrVal)) {
        // A service account takes no password.
        if (password.vt == VT_BSTR && password.bstrVal != nullptr && *password.bstrVal != 0)
          return E_INVALIDARG;
        d.principal.user_id = u"S-1-5-18";
        // With no logon type set, WriteTaskXml leaves out the LogonType element.
        d.principal.logon_type.reset();
      } else {
        d.principal.user_id = user.bstrVal;
        d.principal.logon_type = logon;
      }
    }
    std::u16string qualified = Qualified(path);
    tasks::Definition existing;
    // A task exists when its file loads and parses; the content of existing is not used.
    // TASK_CREATE alone fails on a stored task, TASK_UPDATE alone fails on a new one, and both
    // bits together pass either way.
    bool exists = SUCCEEDED(tasks::LoadTask(qualified, existing));
    if (exists && !(flags & TASK_UPDATE))
      return HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS);
    if (!exists && !(flags & TASK_CREATE))
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    // Placed after the flag checks, so a validating call reports the same conflicts as a real one
    // but writes nothing and leaves *task null.
    if (flags & TASK_VALIDATE_ONLY)
      return S_OK;
    // The flag can only switch the task off; without it the definition's own enabled setting is
    // stored.
    if (flags & TASK_DISABLE)
      d.settings.enabled = false;
    if (!tasks::SaveTask(qualified, d))
      return E_ACCESSDENIED;
    // Only after the save may d be moved into the returned object.
    if (task != nullptr)
      *task = new RegisteredTaskObject(qualified, std::move(d));
    return S_OK;
  }

 private:
  // A time or calendar trigger registered without a start begins at the moment of registration
  // (local time, as the Task Scheduler's own editor fills it in).
  static void StampMissingStartBoundaries(tasks::Definition& d) {
    for (auto& t : d.triggers) {
      bool calendar = t->type == TASK_TRIGGER_TIME || t->type == TASK_TRIGGER_DAILY;
      if (!calendar || !t->start_boundary.empty())
        continue;
      // Local time is UTC minus the bias, the reverse of ParseBoundary. With a bias of -60
      // minutes, 12:00 UTC becomes 13:00.
      std::int64_t local = machine::EmulatedNowNs() / 1000000000 -
                           static_cast<std::int64_t>(machine::TimeZoneBiasMinutes()) * 60;
      std::time_t seconds = static_cast<std::time_t>(local);
      // The value is already shifted to local time, so it is split as if it were UTC; localtime_r
      // would apply the host's zone on top. The text gets no Z, so ParseBoundary reads it back as
      // local.
      std::tm tm{};
      ::gmtime_r(&seconds, &tm);
      char text[32];
      std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
      t->start_boundary = ToUtf16(text);
    }
  }

  // What the service refuses to store: a task without an action or an action without a program,
  // a calendar or time trigger without a start, a repetition that is not a duration.
  static HRESULT Validate(const tasks::Definition& d) {
    if (d.actions.empty())
      return tasks::SCHED_E_MISSINGNODE;
    for (const auto& action : d.actions) {
      if (action->path.empty())
        return tasks::SCHED_E_MISSINGNODE;
    }
    for (const auto& t : d.triggers) {
      bool calendar = t->type == TASK_TRIGGER_TIME || t->type == TASK_TRIGGER_DAILY;
      if (calendar && !tasks::ParseBoundary(t->start_boundary))
        return tasks::SCHED_E_MISSINGNODE;
      // An empty interval means no repetition. Otherwise it must lie between one minute and 31
      // days, both included: "PT1M" is 60 and passes, "PT30S" is 30 and is refused.
      if (!t->repetition.interval.empty()) {
        auto interval = tasks::ParseDuration(t->repetition.interval);
        if (!interval || *interval < 60 || *interval > 31 * 86400)
          return E_INVALIDARG;
      }
    }
    return S_OK;
  }

  // A name with a leading backslash is absolute and ignores this folder. Otherwise "Updater" in
  // "\Vendor" becomes "\Vendor\Updater"; the root already ends in a backslash and gets no second
  // one.
  std::u16string Qualified(std::u16string_view name) const {
    if (!name.empty() && name[0] == u'\\')
      return std::u16string(name);
    return (path_ == u"\\" ? path_ : path_ + u"\\") + std::u16string(name);
  }

  std::u16string path_;
};

class TaskServiceObject : public ComObject<ITaskService> {
 public:
  HRESULT Connect(VARIANT server, VARIANT, VARIANT, VARIANT) override {
    GLINT_COM_FAULT("ITaskService::Connect");
    // Only the local machine is reachable.
    if (server.vt == VT_BSTR && server.bstrVal != nullptr && *server.bstrVal != 0)
      return HRESULT_FROM_WIN32(53);  // ERROR_BAD_NETPATH
    connected_ = true;
    return S_OK;
  }
  HRESULT get_Connected(VARIANT_BOOL* v) override {
    if (v == nullptr)
      return E_POINTER;
    *v = connected_ ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
  }
  // The connection is checked before the arguments, so an unconnected service gives the same error
  // whatever is passed.
  HRESULT GetFolder(BSTR path, ITaskFolder** folder) override {
    if (folder != nullptr)
      *folder = nullptr;
    GLINT_COM_FAULT("ITaskService::GetFolder");
    if (!connected_)
      return HRESULT_FROM_WIN32(1247);  // ERROR_ONLY_IF_CONNECTED
    if (path == nullptr || folder == nullptr)
      return E_POINTER;
    std::u16string name = path;
    // The root is handed out without looking at the disk, so it is available even before the first
    // task has created its directory.
    if (name.empty() || name == u"\\") {
      *folder = new FolderObject(u"\\");
      return S_OK;
    }
    // A path without a leading backslash counts from the root, and the folder object always stores
    // the absolute form that Qualified builds on.
    if (name[0] != u'\\')
      name = u"\\" + name;
    std::error_code ignored;
    if (!std::filesystem::is_directory(tasks::TasksFolder() / ToUtf8(name.substr(1)), ignored))
      return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    *folder = new FolderObject(name);
    return S_OK;
  }
  HRESULT NewTask(DWORD flags, ITaskDefinition** definition) override {
    if (definition != nullptr)
      *definition = nullptr;
    GLINT_COM_FAULT("ITaskService::NewTask");
    if (definition == nullptr)
      return E_POINTER;
    if (flags != 0)
      return E_INVALIDARG;
    if (!connected_)
      return HRESULT_FROM_WIN32(1247);
    *definition = NewDefinitionObject(tasks::Definition());
    return S_OK;
  }

 private:
  // Set only by a successful Connect and never cleared; GetFolder and NewTask refuse to work until
  // then.
  bool connected_ = false;
};

}  // namespace

HRESULT CreateTaskService(REFIID iid, void** object) {
  auto* service = new TaskServiceObject();
  // For ITaskService the reference from construction passes to the caller. For another interface
  // QueryInterface takes its own, and the Release below drops the first one, which also destroys
  // the object when the query failed.
  HRESULT hr = iid == IID_ITaskService ? S_OK : service->QueryInterface(iid, object);
  if (iid == IID_ITaskService)
    *object = static_cast<ITaskService*>(service);
  else
    service->Release();
  return hr;
}

}  // namespace glint::platform
