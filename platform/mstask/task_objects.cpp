// The COM objects of Task Scheduler 1.0: the scheduler, a task (ITask and IPersistFile on one
// object) and its triggers. A task is edited in memory; IPersistFile::Save writes its .job file.
#include <atomic>
#include <cstring>
#include <memory>

#include "platform/kernel32/sysinfo.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/mstask/job_store.h"
#include "platform/taskschd/com_object.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

using jobs::Job;

// What a task object and the trigger objects taken from it share.
struct TaskState {
  // The trigger list inside this Job stays empty while the task is in memory: HandTask moves its
  // entries to `triggers`, and Save puts them back into a copy.
  Job job;
  // Held by pointer, so that a trigger object keeps its trigger when the vector grows or the task
  // object goes first.
  std::vector<std::shared_ptr<TASK_TRIGGER>> triggers;  // the job's triggers while in memory
  std::filesystem::path file;                           // where Save writes
};

// Hands out a string the caller frees with CoTaskMemFree. The size includes the terminator: "abc"
// takes (3 + 1) * 2 = 8 bytes, and an empty text still gives a block of 2 bytes, not a null
// pointer.
HRESULT CopyOut(const std::u16string& text, LPWSTR* out) {
  if (out == nullptr)
    return E_INVALIDARG;
  *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(WCHAR)));
  if (*out == nullptr)
    return E_OUTOFMEMORY;
  std::memcpy(*out, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

// A null text clears the value, so a setter has no failure of its own for null.
HRESULT CopyIn(std::u16string& value, LPCWSTR text) {
  value = text != nullptr ? text : u"";
  return S_OK;
}

// The version this profile's Task Scheduler writes into a file (0x0501 on Windows XP).
WORD ProductVersion() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)))
    return 0x0501;
  // Major version in the high byte, minor in the low one: 5.1 gives 0x0501, 6.1 gives 0x0601.
  return static_cast<WORD>((info.dwMajorVersion << 8) | (info.dwMinorVersion & 0xFF));
}

// A new trigger fires once, today at this minute (local time), until it is set.
TASK_TRIGGER NewTrigger() {
  // The clock is read once, so that date and time belong to the same moment even around midnight.
  // The fields not set below stay zero: no flags, no end date, no repetition.
  SYSTEMTIME now = jobs::LocalNow();
  TASK_TRIGGER t{};
  t.cbTriggerSize = sizeof(TASK_TRIGGER);
  t.wBeginYear = now.wYear;
  t.wBeginMonth = now.wMonth;
  t.wBeginDay = now.wDay;
  t.wStartHour = now.wHour;
  t.wStartMinute = now.wMinute;
  t.TriggerType = TASK_TIME_TRIGGER_ONCE;
  return t;
}

// One trigger of a task, as the caller sees it. It shares the TASK_TRIGGER with the task's state,
// so a change made here is in the next Save without a call to the task.
class TriggerObject : public ComObject<ITaskTrigger> {
 public:
  explicit TriggerObject(std::shared_ptr<TASK_TRIGGER> t) : t_(std::move(t)) {}
  HRESULT SetTrigger(const PTASK_TRIGGER trigger) override {
    GLINT_COM_FAULT("ITaskTrigger::SetTrigger");
    if (trigger == nullptr)
      return E_INVALIDARG;
    // Checked before anything is stored: a rejected trigger leaves the earlier one as it was.
    if (HRESULT hr = jobs::CheckTrigger(*trigger); FAILED(hr))
      return hr;
    *t_ = *trigger;
    // The caller's values for these two fields are not kept; GetTrigger and Save see the fixed
    // ones.
    t_->cbTriggerSize = sizeof(TASK_TRIGGER);
    t_->Reserved1 = 0;
    return S_OK;
  }
  HRESULT GetTrigger(PTASK_TRIGGER trigger) override {
    GLINT_COM_FAULT("ITaskTrigger::GetTrigger");
    if (trigger == nullptr)
      return E_INVALIDARG;
    *trigger = *t_;
    return S_OK;
  }

 protected:
  bool Accepts(REFIID iid) override { return iid == IID_ITaskTrigger; }

 private:
  std::shared_ptr<TASK_TRIGGER> t_;
};

// Both bases bring an IUnknown of their own. The single QueryInterface, AddRef and Release here
// override both, so references taken through either interface count together and the object lives
// until the last of them is released.
class TaskObject : public ITask, public IPersistFile {
 public:
  explicit TaskObject(std::shared_ptr<TaskState> s) : s_(std::move(s)) {}

  HRESULT QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr)
      return E_POINTER;
    *object = nullptr;
    // The two interfaces sit at different addresses in the object, so each answer needs the cast
    // to its own base. IUnknown is answered through ITask whichever interface is asked, which
    // keeps the object's identity the same for COM. Only the request for IPersistFile consults the
    // fault plan.
    if (iid == IID_IPersistFile) {
      GLINT_COM_FAULT("ITask::QueryInterface");
      *object = static_cast<IPersistFile*>(this);
    } else if (iid == IID_IUnknown || iid == IID_ITask || iid == IID_IScheduledWorkItem) {
      *object = static_cast<ITask*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    // The count is kept in a local because the members are gone after the delete.
    ULONG left = --references_;
    if (left == 0)
      delete this;
    return left;
  }

  HRESULT CreateTrigger(WORD* index, ITaskTrigger** trigger) override {
    GLINT_COM_FAULT("ITask::CreateTrigger");
    if (index == nullptr || trigger == nullptr)
      return E_INVALIDARG;
    // Indexes and counts are WORDs. With at most 0xFFFF triggers the last index is 0xFFFE, and the
    // count still fits GetTriggerCount.
    if (s_->triggers.size() >= 0xFFFF)
      return E_OUTOFMEMORY;
    // New triggers go to the end, so the indexes already handed out stay valid; the first trigger
    // of an empty task gets index 0.
    s_->triggers.push_back(std::make_shared<TASK_TRIGGER>(NewTrigger()));
    *index = static_cast<WORD>(s_->triggers.size() - 1);
    *trigger = new TriggerObject(s_->triggers.back());
    return S_OK;
  }
  HRESULT GetTriggerCount(WORD* count) override {
    GLINT_COM_FAULT("ITask::GetTriggerCount");
    if (count == nullptr)
      return E_INVALIDARG;
    *count = static_cast<WORD>(s_->triggers.size());
    return S_OK;
  }
  // Each call makes a new object over the same shared trigger: what is set through one is read
  // through the others.
  HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) override {
    GLINT_COM_FAULT("ITask::GetTrigger");
    if (trigger == nullptr)
      return E_INVALIDARG;
    *trigger = nullptr;
    if (index >= s_->triggers.size())
      return SCHED_E_TRIGGER_NOT_FOUND;
    *trigger = new TriggerObject(s_->triggers[index]);
    return S_OK;
  }
  // The result comes through the pointer, the return value only tells whether the call worked. The
  // disabled flag in memory wins over the stored status, so after SetFlags(TASK_FLAG_DISABLED) the
  // answer is SCHED_S_TASK_DISABLED even before Save.
  HRESULT GetStatus(HRESULT* status) override {
    GLINT_COM_FAULT("ITask::GetStatus");
    if (status == nullptr)
      return E_INVALIDARG;
    *status = (s_->job.flags & TASK_FLAG_DISABLED) ? SCHED_S_TASK_DISABLED : s_->job.status;
    return S_OK;
  }
  HRESULT SetComment(LPCWSTR v) override {
    GLINT_COM_FAULT("ITask::SetComment");
    return CopyIn(s_->job.comment, v);
  }
  HRESULT GetComment(LPWSTR* v) override {
    GLINT_COM_FAULT("ITask::GetComment");
    return CopyOut(s_->job.comment, v);
  }
  // The creator is kept in the job's author field.
  HRESULT SetCreator(LPCWSTR v) override {
    GLINT_COM_FAULT("ITask::SetCreator");
    return CopyIn(s_->job.author, v);
  }
  HRESULT GetCreator(LPWSTR* v) override {
    GLINT_COM_FAULT("ITask::GetCreator");
    return CopyOut(s_->job.author, v);
  }
  HRESULT SetFlags(DWORD flags) override {
    GLINT_COM_FAULT("ITask::SetFlags");
    // Replaces the whole set, nothing is merged: setting 0x200 over 0x4 drops the 0x4. To add a
    // flag, a caller reads the old ones with GetFlags first.
    s_->job.flags = flags;
    return S_OK;
  }
  HRESULT GetFlags(DWORD* flags) override {
    GLINT_COM_FAULT("ITask::GetFlags");
    if (flags == nullptr)
      return E_INVALIDARG;
    *flags = s_->job.flags;
    return S_OK;
  }
  // The account is not part of the .job file (Windows keeps credentials apart from it), and
  // every task of this machine runs as the system account; the call checks its arguments.
  HRESULT SetAccountInformation(LPCWSTR account, LPCWSTR password) override {
    GLINT_COM_FAULT("ITask::SetAccountInformation");
    if (account == nullptr)
      return E_INVALIDARG;
    if (*account == 0)
      return password == nullptr ? S_OK : E_INVALIDARG;
    // Looks at the flags as they are now, so SetFlags has to come before this call for an account
    // without a password.
    if (password == nullptr && !(s_->job.flags & TASK_FLAG_RUN_ONLY_IF_LOGGED_ON))
      return SCHED_E_UNSUPPORTED_ACCOUNT_OPTION;
    return S_OK;
  }
  HRESULT SetApplicationName(LPCWSTR v) override {
    GLINT_COM_FAULT("ITask::SetApplicationName");
    return CopyIn(s_->job.application, v);
  }
  HRESULT GetApplicationName(LPWSTR* v) override {
    GLINT_COM_FAULT("ITask::GetApplicationName");
    return CopyOut(s_->job.application, v);
  }
  HRESULT SetParameters(LPCWSTR v) override {
    GLINT_COM_FAULT("ITask::SetParameters");
    return CopyIn(s_->job.parameters, v);
  }
  HRESULT GetParameters(LPWSTR* v) override {
    GLINT_COM_FAULT("ITask::GetParameters");
    return CopyOut(s_->job.parameters, v);
  }
  HRESULT SetWorkingDirectory(LPCWSTR v) override {
    GLINT_COM_FAULT("ITask::SetWorkingDirectory");
    return CopyIn(s_->job.working_directory, v);
  }
  HRESULT GetWorkingDirectory(LPWSTR* v) override {
    GLINT_COM_FAULT("ITask::GetWorkingDirectory");
    return CopyOut(s_->job.working_directory, v);
  }

  // Builds the file from the shared state: picks the target, gathers the current triggers into a
  // copy of the job, then writes it. A failure at any step leaves the state unchanged, so Save can
  // be called again.
  HRESULT Save(LPCOLESTR file_name, BOOL remember) override {
    GLINT_COM_FAULT("IPersistFile::Save");
    std::filesystem::path file = s_->file;
    if (file_name != nullptr) {
      DWORD error = 0;
      auto mapped = machine::MapToHost(file_name, false, error);
      // A mapping that fails without giving an error code is reported as a missing path, since a
      // code of 0 would read as success.
      if (!mapped)
        return HRESULT_FROM_WIN32(error ? error : ERROR_PATH_NOT_FOUND);
      file = *mapped;
    }
    // A copy, so that the shared job's own trigger list stays empty; filling it in place would
    // leave two lists to keep in step.
    Job job = s_->job;
    job.triggers.clear();
    for (const auto& t : s_->triggers)
      job.triggers.push_back(*t);
    // An error here is dropped because a folder that is really missing makes the write below fail.
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    if (!machine::WriteHostFileAtomically(file, jobs::EncodeJob(job)))
      return E_ACCESSDENIED;
    // Only after a successful write does the task move to the new file. With a null name there is
    // nothing to remember.
    if (file_name != nullptr && remember)
      s_->file = file;
    return S_OK;
  }

 private:
  std::shared_ptr<TaskState> s_;
  // Starts at 1, the reference of whoever creates the object; HandTask passes it to the caller
  // without an AddRef.
  std::atomic<ULONG> references_{1};
};

// Activate and NewWorkItem hand out a task as ITask only.
HRESULT HandTask(std::shared_ptr<TaskState> state, REFIID iid, IUnknown** out) {
  // IPersistFile is refused here; a caller gets it by QueryInterface on the task. Both callers
  // have set *out to null before, so it stays null on this path.
  if (iid != IID_ITask && iid != IID_IScheduledWorkItem && iid != IID_IUnknown)
    return E_NOINTERFACE;
  // Gives each loaded trigger its own shared block, then empties the job's list so that the
  // triggers exist in one place only.
  for (const auto& t : state->job.triggers)
    state->triggers.push_back(std::make_shared<TASK_TRIGGER>(t));
  state->job.triggers.clear();
  *out = static_cast<ITask*>(new TaskObject(std::move(state)));
  return S_OK;
}

// Keeps no tasks itself. Every Activate loads the file into a new TaskState, so two objects of the
// same task do not see each other's changes, and the later Save replaces the earlier one.
class SchedulerObject : public ComObject<ITaskScheduler> {
 public:
  HRESULT Activate(LPCWSTR name, REFIID iid, IUnknown** task) override {
    // Cleared ahead of the fault check, so that an injected failure also leaves a null pointer.
    if (task != nullptr)
      *task = nullptr;
    GLINT_COM_FAULT("ITaskScheduler::Activate");
    if (name == nullptr || task == nullptr)
      return E_INVALIDARG;
    auto state = std::make_shared<TaskState>();
    if (HRESULT hr = jobs::LoadJob(name, state->job); FAILED(hr))
      return hr;
    state->file = *jobs::JobPath(name);  // a name that loaded is a file name
    return HandTask(std::move(state), iid, task);
  }
  // Works on the file alone. A task object already handed out keeps its state, and its Save would
  // write the file anew.
  HRESULT Delete(LPCWSTR name) override {
    GLINT_COM_FAULT("ITaskScheduler::Delete");
    if (name == nullptr || *name == 0)
      return E_INVALIDARG;
    return jobs::DeleteJob(name);
  }
  HRESULT NewWorkItem(LPCWSTR name, REFCLSID clsid, REFIID iid, IUnknown** item) override {
    if (item != nullptr)
      *item = nullptr;
    GLINT_COM_FAULT("ITaskScheduler::NewWorkItem");
    if (name == nullptr || *name == 0 || item == nullptr)
      return E_INVALIDARG;
    if (clsid != CLSID_CTask)
      return CLASS_E_CLASSNOTAVAILABLE;
    auto file = jobs::JobPath(name);
    if (!file)
      return E_INVALIDARG;
    // Tests the store only, and the name is not reserved: until the first Save, a second
    // NewWorkItem of the same name succeeds too.
    if (jobs::JobExists(name))
      return HRESULT_FROM_WIN32(ERROR_FILE_EXISTS);
    auto state = std::make_shared<TaskState>();
    state->job.product_version = ProductVersion();
    if (HRESULT hr = CoCreateGuid(&state->job.uuid); FAILED(hr))
      return hr;
    state->file = *file;
    return HandTask(std::move(state), iid, item);
  }

 protected:
  bool Accepts(REFIID iid) override { return iid == IID_ITaskScheduler; }
};

}  // namespace

HRESULT CreateTaskScheduler(REFIID iid, void** object) {
  auto* scheduler = new SchedulerObject();
  HRESULT hr = scheduler->QueryInterface(iid, object);
  // Drops the creator's own reference. After a successful query the caller's reference remains;
  // after a failed one nothing holds the scheduler and it is destroyed.
  scheduler->Release();
  return hr;
}

}  // namespace glint::platform
