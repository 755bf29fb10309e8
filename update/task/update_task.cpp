#include "update/task/update_task.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/allocation_faults.h"
#include "platform/windows.h"
#include "update/engine/update_state.h"

namespace {

constexpr const char16_t* kMissingLocalization = u"MISSING LOCALIZATION";

// Releases a COM interface when it goes out of scope.
template <typename T>
class Ref {
 public:
  Ref() = default;
  ~Ref() { Reset(); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T** Put() {
    Reset();
    return &pointer_;
  }
  void** PutVoid() { return reinterpret_cast<void**>(Put()); }
  T* operator->() const { return pointer_; }
  T* get() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void Reset() {
    if (pointer_ != nullptr)
      pointer_->Release();
    pointer_ = nullptr;
  }

 private:
  T* pointer_ = nullptr;
};

// Owns a BSTR made from a literal or a string.
class Bstr {
 public:
  explicit Bstr(const std::u16string& text) : value_(SysAllocString(ApiText(text))) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// Uninitialises COM when the operation ends, however it ends.
struct ComScope {
  ~ComScope() { CoUninitialize(); }
};

VARIANT Empty() {
  VARIANT v;
  VariantInit(&v);
  return v;
}

bool UsesTaskScheduler2() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)))
    return true;
  return info.dwPlatformId == 2 && info.dwMajorVersion >= 6;
}

std::u16string TaskDescription() {
  WCHAR buffer[1024];
  int length = LoadStringW(nullptr, 110, buffer, 1024);
  if (length <= 0)
    return kMissingLocalization;
  return FromApi(buffer, static_cast<std::size_t>(length));
}

// A failing step: log its code with the thread's last error (the HRESULT is not logged).
bool Failed(HRESULT hr, int code) {
  if (SUCCEEDED(hr))
    return false;
  LogLastError(code);
  return true;
}

HRESULT InitializeCom2() {
  return CoInitializeEx(nullptr, COINIT_MULTITHREADED);
}

HRESULT InitializeSecurity() {
  return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                              RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
}

HRESULT Register(ITaskFolder* folder, ITaskDefinition* definition) {
  Bstr name(kUpdateTaskName);
  Bstr user(u"SYSTEM");
  Bstr sddl(u"");
  VARIANT user_variant = Empty();
  user_variant.vt = VT_BSTR;
  user_variant.bstrVal = user.get();
  VARIANT sddl_variant = Empty();
  sddl_variant.vt = VT_BSTR;
  sddl_variant.bstrVal = sddl.get();
  Ref<IRegisteredTask> registered;
  return folder->RegisterTaskDefinition(name.get(), definition, TASK_CREATE_OR_UPDATE, user_variant,
                                        Empty(), TASK_LOGON_INTERACTIVE_TOKEN, sddl_variant,
                                        registered.Put());
}

// StartWhenAvailable has no log code: its failure is printed to the console.
bool PutStartWhenAvailable(ITaskSettings* settings) {
  HRESULT hr = settings->put_StartWhenAvailable(VARIANT_TRUE);
  if (FAILED(hr)) {
    std::printf("\nCannot put setting information: %x", static_cast<unsigned>(hr));
    std::fflush(stdout);
    return false;
  }
  return true;
}

// The first action of an existing task (created when it has none) as an executable action.
bool FirstExecAction(ITaskDefinition* definition, Ref<IExecAction>& exec) {
  Ref<IActionCollection> actions;
  if (Failed(definition->get_Actions(actions.Put()), 1288))
    return false;
  LONG count = 0;
  if (Failed(actions->get_Count(&count), 1288))
    return false;
  Ref<IAction> action;
  HRESULT hr = count >= 1 ? actions->get_Item(1, action.Put())
                          : actions->Create(TASK_ACTION_EXEC, action.Put());
  if (Failed(hr, 1289))
    return false;
  return !Failed(action->QueryInterface(IID_IExecAction, exec.PutVoid()), 1290);
}

// An existing task runs the program it was created for. When "-install" or
// "-createDefaultTask" runs from another folder, the action is pointed at the running program:
// otherwise the task would go on starting the old copy, and automatic updates would end
// silently once it is deleted. A failure here is logged with the codes of the action steps and
// the refresh of the schedule is still registered.
void RefreshActionPath(ITaskDefinition* definition, const std::u16string& program_path) {
  Ref<IExecAction> exec;
  if (!FirstExecAction(definition, exec))
    return;
  BSTR current = nullptr;
  bool same =
      SUCCEEDED(exec->get_Path(&current)) && current != nullptr && FromApi(current) == program_path;
  SysFreeString(current);
  if (same)
    return;
  Bstr path(program_path);
  Failed(exec->put_Path(path.get()), 1291);  // continue
}

bool UpdateExistingTask(ITaskFolder* folder,
                        IRegisteredTask* task,
                        const std::u16string& program_path) {
  Ref<ITaskDefinition> definition;
  if (Failed(task->get_Definition(definition.Put()), 1263))
    return false;
  Ref<ITriggerCollection> triggers;
  if (Failed(definition->get_Triggers(triggers.Put()), 1264))
    return false;
  LONG count = 0;
  if (Failed(triggers->get_Count(&count), 1265))
    return false;
  if (count < 1) {
    LogLastError(1266);
    return false;
  }
  Ref<ITrigger> trigger;
  if (Failed(triggers->get_Item(1, trigger.Put()), 1267))
    return false;
  Ref<IRepetitionPattern> repetition;
  if (Failed(trigger->get_Repetition(repetition.Put()), 1268))
    return false;
  Bstr hourly(u"PT1H");
  if (Failed(repetition->put_Interval(hourly.get()), 1269))
    return false;
  Ref<ITaskSettings> settings;
  if (Failed(definition->get_Settings(settings.Put()), 1272))
    return false;
  if (!PutStartWhenAvailable(settings.get()))
    return false;
  Failed(settings->put_Compatibility(TASK_COMPATIBILITY_V2), 1273);  // continue
  RefreshActionPath(definition.get(), program_path);
  if (Failed(Register(folder, definition.get()), 1270))
    return false;
  LogCode(LogLevel::kInfo, 1626);
  return true;
}

bool FillSettingsAndInfo(ITaskDefinition* definition) {
  Ref<ITaskSettings> settings;
  if (Failed(definition->get_Settings(settings.Put()), 1272))
    return false;
  if (!PutStartWhenAvailable(settings.get()))
    return false;
  Failed(settings->put_Compatibility(TASK_COMPATIBILITY_V2), 1273);       // continue
  Failed(settings->put_DisallowStartIfOnBatteries(VARIANT_FALSE), 1274);  // continue
  Failed(settings->put_RunOnlyIfNetworkAvailable(VARIANT_TRUE), 1275);    // continue
  Ref<IRegistrationInfo> info;
  if (Failed(definition->get_RegistrationInfo(info.Put()), 1276))
    return false;
  Bstr author(kUpdateTaskAuthor);
  if (Failed(info->put_Author(author.get()), 1277))
    return false;
  Bstr description(TaskDescription());
  return !Failed(info->put_Description(description.get()), 1278);
}

bool FillTrigger(ITaskDefinition* definition) {
  Ref<ITriggerCollection> triggers;
  if (Failed(definition->get_Triggers(triggers.Put()), 1279))
    return false;
  Ref<ITrigger> trigger;
  if (Failed(triggers->Create(TASK_TRIGGER_DAILY, trigger.Put()), 1280))
    return false;
  Ref<IDailyTrigger> daily;
  if (Failed(trigger->QueryInterface(IID_IDailyTrigger, daily.PutVoid()), 1281))
    return false;
  Bstr id(kUpdateTriggerId);
  Failed(trigger->put_Id(id.get()), 1282);  // continue
  Bstr start(UpdateTaskStartBoundary());
  Failed(trigger->put_StartBoundary(start.get()), 1283);  // continue
  if (Failed(daily->put_DaysInterval(1), 1284))
    return false;
  Ref<IRepetitionPattern> repetition;
  if (Failed(trigger->get_Repetition(repetition.Put()), 1285))
    return false;
  Bstr day(u"P1D");
  if (Failed(repetition->put_Duration(day.get()), 1286))
    return false;
  Bstr hour(u"PT1H");
  return !Failed(repetition->put_Interval(hour.get()), 1287);
}

bool FillAction(ITaskDefinition* definition, const std::u16string& program_path) {
  Ref<IActionCollection> actions;
  if (Failed(definition->get_Actions(actions.Put()), 1288))
    return false;
  Ref<IAction> action;
  if (Failed(actions->Create(TASK_ACTION_EXEC, action.Put()), 1289))
    return false;
  Ref<IExecAction> exec;
  if (Failed(action->QueryInterface(IID_IExecAction, exec.PutVoid()), 1290))
    return false;
  Bstr path(program_path);
  return !Failed(exec->put_Path(path.get()), 1291);
}

bool CreateNewTask(ITaskService* service, ITaskFolder* folder, const std::u16string& program) {
  Ref<ITaskDefinition> definition;
  if (Failed(service->NewTask(0, definition.Put()), 1271))
    return false;
  if (!FillSettingsAndInfo(definition.get()) || !FillTrigger(definition.get()) ||
      !FillAction(definition.get(), program))
    return false;
  if (Failed(Register(folder, definition.get()), 1292))
    return false;
  LogCode(LogLevel::kInfo, 1627);
  return true;
}

// COM, security, the task service, its connection and the root folder, with the five codes of
// the calling operation.
bool OpenRootFolder(const int (&codes)[5], Ref<ITaskService>& service, Ref<ITaskFolder>& folder) {
  if (Failed(InitializeSecurity(), codes[1]))
    return false;
  if (Failed(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                              service.PutVoid()),
             codes[2]))
    return false;
  if (Failed(service->Connect(Empty(), Empty(), Empty(), Empty()), codes[3]))
    return false;
  Bstr root(u"\\");
  return !Failed(service->GetFolder(root.get(), folder.Put()), codes[4]);
}

// A 1.0 step whose failure is a warning: logged, and creation goes on.
void Warned(HRESULT hr, int code) {
  if (FAILED(hr))
    LogCodeError(LogLevel::kWarning, code, GetLastError());
}

// The one trigger of a new 1.0 task: daily from 1 January 2000 at hour 0 and the random minute,
// repeated every 60 minutes for 1440, so that it fires once an hour.
TASK_TRIGGER HourlyTrigger() {
  TASK_TRIGGER trigger;
  std::memset(&trigger, 0, sizeof(trigger));
  trigger.cbTriggerSize = sizeof(trigger);
  trigger.wBeginYear = 2000;
  trigger.wBeginMonth = 1;
  trigger.wBeginDay = 1;
  trigger.wStartHour = 0;
  trigger.wStartMinute = UpdateTaskStartMinute();
  trigger.MinutesDuration = 1440;
  trigger.MinutesInterval = 60;
  trigger.TriggerType = TASK_TIME_TRIGGER_DAILY;
  trigger.Type.Daily.DaysInterval = 1;
  return trigger;
}

// Nothing of a 1.0 task reaches the disk before IPersistFile::Save, with the task's own file.
bool SaveTask1(ITask* task, int query_code, int save_code, int done_code) {
  Ref<IPersistFile> file;
  if (Failed(task->QueryInterface(IID_IPersistFile, file.PutVoid()), query_code))
    return false;
  if (Failed(file->Save(nullptr, TRUE), save_code))
    return false;
  LogCode(LogLevel::kInfo, done_code);
  return true;
}

// As for 2.0: a task created for a copy of the program in another folder is pointed at the
// running one (a warning with the code of the application name step when that fails).
void RefreshApplicationName(ITask* task, const std::u16string& program_path) {
  LPWSTR current = nullptr;
  HRESULT hr = task->GetApplicationName(&current);
  bool same = SUCCEEDED(hr) && current != nullptr && FromApi(current) == program_path;
  CoTaskMemFree(current);
  if (!same)
    Warned(task->SetApplicationName(ApiText(program_path)), 1423);
}

// An existing task keeps its schedule, creator, comment and flags; its first trigger repeats
// every 60 minutes.
bool UpdateExistingTask1(ITask* task, const std::u16string& program_path) {
  WORD count = 0;
  if (Failed(task->GetTriggerCount(&count), 1245))
    return false;
  if (count < 1) {
    LogLastError(1246);
    return false;
  }
  Ref<ITaskTrigger> trigger;
  if (Failed(task->GetTrigger(0, trigger.Put()), 1247))
    return false;
  TASK_TRIGGER value;
  std::memset(&value, 0, sizeof(value));
  value.cbTriggerSize = sizeof(value);
  if (Failed(trigger->GetTrigger(&value), 1248))
    return false;
  value.MinutesInterval = 60;
  if (Failed(trigger->SetTrigger(&value), 1249))
    return false;
  RefreshApplicationName(task, program_path);
  return SaveTask1(task, 1250, 1251, 1624);
}

bool CreateNewTask1(ITaskScheduler* scheduler, const std::u16string& program_path) {
  Ref<ITask> task;
  if (Failed(scheduler->NewWorkItem(ApiText(kUpdateTaskName), CLSID_CTask, IID_ITask,
                                    reinterpret_cast<IUnknown**>(task.Put())),
             1252))
    return false;
  // The empty account name without a password is the system account.
  if (Failed(task->SetAccountInformation(ApiText(u""), nullptr), 1253))
    return false;
  WORD index = 0;
  Ref<ITaskTrigger> trigger;
  if (Failed(task->CreateTrigger(&index, trigger.Put()), 1254))
    return false;
  Warned(task->SetCreator(ApiText(kUpdateTaskAuthor)), 1421);
  Warned(task->SetComment(ApiText(TaskDescription())), 1422);
  Warned(task->SetApplicationName(ApiText(program_path)), 1423);
  Warned(task->SetFlags(TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET), 1424);
  TASK_TRIGGER hourly = HourlyTrigger();
  if (Failed(trigger->SetTrigger(&hourly), 1255))
    return false;
  return SaveTask1(task.get(), 1256, 1257, 1625);
}

// Task Scheduler 1.0, the systems before Vista. A task that Activate cannot find
// (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) is created; any other failure ends with 1244.
bool CreateUpdateTask1(const std::u16string& program_path) {
  if (Failed(CoInitialize(nullptr), 1243))
    return false;
  ComScope com;
  Ref<ITaskScheduler> scheduler;
  if (Failed(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ITaskScheduler, scheduler.PutVoid()),
             1242))
    return false;
  Ref<ITask> task;
  HRESULT hr = scheduler->Activate(ApiText(kUpdateTaskName), IID_ITask,
                                   reinterpret_cast<IUnknown**>(task.Put()));
  if (SUCCEEDED(hr))
    return UpdateExistingTask1(task.get(), program_path);
  if (hr == HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND))
    return CreateNewTask1(scheduler.get(), program_path);
  LogLastError(1244);
  return false;
}

bool DeleteUpdateTask1() {
  if (Failed(CoInitialize(nullptr), 1294))
    return false;
  ComScope com;
  Ref<ITaskScheduler> scheduler;
  if (Failed(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                              IID_ITaskScheduler, scheduler.PutVoid()),
             1293))
    return false;
  return scheduler->Delete(ApiText(kUpdateTaskName)) == S_OK;  // its failure is not logged
}

}  // namespace

std::u16string UpdateTaskStartBoundary() {
  std::u16string boundary = kUpdateStartBoundaryTemplate;
  unsigned int value = 0;
  // "2000-01-01T00:M0:00Z": the minute digits are at positions 14 and 15.
  if (rand_s(&value) == 0)
    boundary[14] = static_cast<char16_t>(u'0' + value % 6);
  if (rand_s(&value) == 0)
    boundary[15] = static_cast<char16_t>(u'0' + value % 10);
  return boundary;
}

bool CreateUpdateTask(const std::u16string& program_path) {
  if (!UsesTaskScheduler2())
    return CreateUpdateTask1(program_path);
  if (Failed(InitializeCom2(), 1258))
    return false;
  ComScope com;
  Ref<ITaskService> service;
  Ref<ITaskFolder> folder;
  if (!OpenRootFolder({1258, 1259, 1260, 1261, 1262}, service, folder))
    return false;
  Bstr name(kUpdateTaskName);
  Ref<IRegisteredTask> existing;
  // The result is not examined: a task that came back is updated, otherwise one is created.
  (void)folder->GetTask(name.get(), existing.Put());
  if (existing)
    return UpdateExistingTask(folder.get(), existing.get(), program_path);
  return CreateNewTask(service.get(), folder.get(), program_path);
}

bool DeleteUpdateTask() {
  if (!UsesTaskScheduler2())
    return DeleteUpdateTask1();
  if (Failed(InitializeCom2(), 1295))
    return false;
  ComScope com;
  Ref<ITaskService> service;
  Ref<ITaskFolder> folder;
  if (!OpenRootFolder({1295, 1296, 1297, 1298, 1299}, service, folder))
    return false;
  Bstr name(kUpdateTaskName);
  return folder->DeleteTask(name.get(), 0) == S_OK;  // its failure is not logged
}

WORD UpdateTaskStartMinute() {
  unsigned int value = 0;
  return rand_s(&value) == 0 ? static_cast<WORD>(value % 60) : 0;
}

std::unique_ptr<ServiceHost> NewUpdateServiceHost(std::u16string binary_path) {
  if (glint::machine::AllocationFails("ServiceHost"))
    return nullptr;
  ServiceHost::Hooks hooks;
  hooks.create_default_task = [](const std::u16string& path) {
    (void)ResetUpdateState();  // its result is ignored
    return CreateUpdateTask(path);
  };
  hooks.delete_task = [] { return DeleteUpdateTask(); };
  hooks.delete_state = [] { return DeleteUpdateState(); };
  return std::unique_ptr<ServiceHost>(new (std::nothrow) ServiceHost(
      std::move(binary_path), kUpdateServiceName, kUpdateServiceDisplayName, kUpdateServiceTraits,
      std::move(hooks)));
}
