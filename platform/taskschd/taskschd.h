// Task Scheduler 2.0 (taskschd.h): the task service, folders, definitions, triggers with
// repetition, executable actions, settings, registration information and principals. Each
// registered task is stored as task XML in C:\Windows\System32\Tasks\<name>, UTF-16LE with a
// byte-order mark, as the Task Scheduler stores it. Methods return HRESULTs and leave the
// thread's last error alone; each can be failed through the fault plan under its
// "Interface::Method" name. Collections are 1-based.
#pragma once

#include "platform/ole32/com.h"

// The numbers match the system's own taskschd.h, because the same program source is built against
// either header. A trigger's type is set when ITriggerCollection::Create makes it; ITrigger has a
// getter for it but no setter.
enum TASK_TRIGGER_TYPE2 : int {
  TASK_TRIGGER_EVENT = 0,
  TASK_TRIGGER_TIME = 1,
  TASK_TRIGGER_DAILY = 2,
  TASK_TRIGGER_WEEKLY = 3,
  TASK_TRIGGER_MONTHLY = 4,
  TASK_TRIGGER_MONTHLYDOW = 5,
  TASK_TRIGGER_IDLE = 6,
  TASK_TRIGGER_REGISTRATION = 7,
  TASK_TRIGGER_BOOT = 8,
  TASK_TRIGGER_LOGON = 9,
};
// Executable actions are the one kind offered here, so an IAction from the collection can be
// queried for IExecAction.
enum TASK_ACTION_TYPE : int { TASK_ACTION_EXEC = 0 };
// Bit flags for the `flags` argument of RegisterTaskDefinition. TASK_CREATE_OR_UPDATE is the two
// bits together, 0x2 | 0x4 = 0x6, so test for one bit with & and not with ==.
enum TASK_CREATION : int {
  TASK_VALIDATE_ONLY = 0x1,
  TASK_CREATE = 0x2,
  TASK_UPDATE = 0x4,
  TASK_CREATE_OR_UPDATE = 0x6,
  TASK_DISABLE = 0x8,
};
// How the task's account is logged on. In the Windows API a stored password is needed for
// TASK_LOGON_PASSWORD, while S4U and the interactive token do without one.
enum TASK_LOGON_TYPE : int {
  TASK_LOGON_NONE = 0,
  TASK_LOGON_PASSWORD = 1,
  TASK_LOGON_S4U = 2,
  TASK_LOGON_INTERACTIVE_TOKEN = 3,
  TASK_LOGON_GROUP = 4,
  TASK_LOGON_SERVICE_ACCOUNT = 5,
  TASK_LOGON_INTERACTIVE_TOKEN_OR_PASSWORD = 6,
};
// The value is not the number in the name: V2_1 is 3 and V2_2 is 4. It equals the minor part of
// the version attribute in task XML, so TASK_COMPATIBILITY_V2_1 goes with version "1.3".
enum TASK_COMPATIBILITY : int {
  TASK_COMPATIBILITY_AT = 0,
  TASK_COMPATIBILITY_V1 = 1,
  TASK_COMPATIBILITY_V2 = 2,
  TASK_COMPATIBILITY_V2_1 = 3,
  TASK_COMPATIBILITY_V2_2 = 4,
  TASK_COMPATIBILITY_V2_3 = 5,
  TASK_COMPATIBILITY_V2_4 = 6,
};
// LUA runs the task with least privileges, HIGHEST with the fullest token the account can get.
enum TASK_RUNLEVEL_TYPE : int { TASK_RUNLEVEL_LUA = 0, TASK_RUNLEVEL_HIGHEST = 1 };
// What happens when a trigger fires while an instance still runs. Zero means PARALLEL, whereas a
// new Windows task uses IGNORE_NEW, so a zeroed field is not the usual default.
enum TASK_INSTANCES_POLICY : int {
  TASK_INSTANCES_PARALLEL = 0,
  TASK_INSTANCES_QUEUE = 1,
  TASK_INSTANCES_IGNORE_NEW = 2,
  TASK_INSTANCES_STOP_EXISTING = 3,
};

// The literal does not fit a signed 32-bit value, hence the cast. Its top bit makes the result
// negative, which is what FAILED() tests; 0x8004 is the interface-specific facility and 0x1315 the
// code.
inline constexpr HRESULT SCHED_E_SERVICE_NOT_RUNNING = static_cast<HRESULT>(0x80041315u);
inline constexpr HRESULT SCHED_E_MALFORMEDXML = static_cast<HRESULT>(0x8004131Au);

// {0F87369F-A4E5-4CFC-BD3E-73E6154572DD}
inline constexpr CLSID CLSID_TaskScheduler = {0x0F87369F,
                                              0xA4E5,
                                              0x4CFC,
                                              {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};
// {2FABA4C7-4DA9-4013-9697-20CC3FD40F85}
inline constexpr IID IID_ITaskService = {0x2FABA4C7,
                                         0x4DA9,
                                         0x4013,
                                         {0x96, 0x97, 0x20, 0xCC, 0x3F, 0xD4, 0x0F, 0x85}};
// {126C5CD8-B288-41D5-8DBF-E491446ADC5C}
inline constexpr IID IID_IDailyTrigger = {0x126C5CD8,
                                          0xB288,
                                          0x41D5,
                                          {0x8D, 0xBF, 0xE4, 0x91, 0x44, 0x6A, 0xDC, 0x5C}};
// {4C3D624D-FD6B-49A3-B9B7-09CB3CD3F047}
inline constexpr IID IID_IExecAction = {0x4C3D624D,
                                        0xFD6B,
                                        0x49A3,
                                        {0xB9, 0xB7, 0x09, 0xCB, 0x3C, 0xD3, 0xF0, 0x47}};
// {09941815-EA89-4B5B-89E0-2A773801FAC3}
inline constexpr IID IID_ITrigger = {0x09941815,
                                     0xEA89,
                                     0x4B5B,
                                     {0x89, 0xE0, 0x2A, 0x77, 0x38, 0x01, 0xFA, 0xC3}};
// {BAE54997-48B1-4CBE-9965-D6BE263EBEA4}
inline constexpr IID IID_IAction = {0xBAE54997,
                                    0x48B1,
                                    0x4CBE,
                                    {0x99, 0x65, 0xD6, 0xBE, 0x26, 0x3E, 0xBE, 0xA4}};

// Interval and Duration are ISO 8601 durations: "PT15M" with "P1D" repeats every 15 minutes for
// one day. On Windows an empty Duration repeats without end. The interfaces here derive directly
// from IUnknown, while the system's derive from IDispatch, so their vtables are not
// interchangeable.
struct IRepetitionPattern : IUnknown {
  virtual HRESULT get_Interval(BSTR* value) = 0;
  virtual HRESULT put_Interval(BSTR value) = 0;
  virtual HRESULT get_Duration(BSTR* value) = 0;
  virtual HRESULT put_Duration(BSTR value) = 0;
  // VARIANT_TRUE is -1, not 1, so compare these values with VARIANT_FALSE and never with TRUE.
  virtual HRESULT get_StopAtDurationEnd(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_StopAtDurationEnd(VARIANT_BOOL value) = 0;
};

// The part common to triggers of any type. Settings of one type need QueryInterface for the
// derived interface, for instance IID_IDailyTrigger for the day interval.
struct ITrigger : IUnknown {
  virtual HRESULT get_Type(TASK_TRIGGER_TYPE2* type) = 0;
  virtual HRESULT get_Id(BSTR* id) = 0;
  virtual HRESULT put_Id(BSTR id) = 0;
  // By COM rules the caller owns the returned reference and must release it; the same holds for
  // the other getters that return interfaces. A returned BSTR is freed with SysFreeString.
  virtual HRESULT get_Repetition(IRepetitionPattern** pattern) = 0;
  virtual HRESULT put_Repetition(IRepetitionPattern* pattern) = 0;
  // Boundaries are ISO 8601 times such as "2024-01-31T08:30:00", local time when no offset or Z
  // follows. For a daily trigger the start boundary also gives the time of day.
  virtual HRESULT get_StartBoundary(BSTR* value) = 0;
  virtual HRESULT put_StartBoundary(BSTR value) = 0;
  virtual HRESULT get_EndBoundary(BSTR* value) = 0;
  virtual HRESULT put_EndBoundary(BSTR value) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
};

struct IDailyTrigger : ITrigger {
  virtual HRESULT get_DaysInterval(short* days) = 0;
  // Counts days between runs: 1 is every day, 2 every other day.
  virtual HRESULT put_DaysInterval(short days) = 0;
};

struct ITriggerCollection : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(LONG index, ITrigger** trigger) = 0;
  // Makes the trigger and adds it to the collection in one step, so no separate add call exists.
  // The result is the base interface: after TASK_TRIGGER_DAILY, query it for IDailyTrigger before
  // calling put_DaysInterval.
  virtual HRESULT Create(TASK_TRIGGER_TYPE2 type, ITrigger** trigger) = 0;
  // Takes its index in a VARIANT, unlike the plain LONG of get_Item, so the caller must set the
  // variant's type too.
  virtual HRESULT Remove(VARIANT index) = 0;
  virtual HRESULT Clear() = 0;
};

struct IAction : IUnknown {
  virtual HRESULT get_Id(BSTR* id) = 0;
  virtual HRESULT put_Id(BSTR id) = 0;
  virtual HRESULT get_Type(TASK_ACTION_TYPE* type) = 0;
};

// Path names the program alone and Arguments holds the rest of the command line, so do not put
// both into Path.
struct IExecAction : IAction {
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT put_Path(BSTR path) = 0;
  virtual HRESULT get_Arguments(BSTR* arguments) = 0;
  virtual HRESULT put_Arguments(BSTR arguments) = 0;
  virtual HRESULT get_WorkingDirectory(BSTR* directory) = 0;
  virtual HRESULT put_WorkingDirectory(BSTR directory) = 0;
};

struct IActionCollection : IUnknown {
  virtual HRESULT get_Count(LONG* count) = 0;
  virtual HRESULT get_Item(LONG index, IAction** action) = 0;
  // Like the trigger collection's Create, this adds the new action and returns its base interface;
  // query it for IExecAction to set the path.
  virtual HRESULT Create(TASK_ACTION_TYPE type, IAction** action) = 0;
  virtual HRESULT Clear() = 0;
};

// Conditions and limits for the whole task, whichever trigger starts it. On Windows both battery
// settings start out true, so a task that must run on battery power has to clear the two of them.
struct ITaskSettings : IUnknown {
  // Lets a start that was missed, for instance while the machine was off, happen later.
  virtual HRESULT get_StartWhenAvailable(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_StartWhenAvailable(VARIANT_BOOL value) = 0;
  virtual HRESULT get_Compatibility(TASK_COMPATIBILITY* value) = 0;
  virtual HRESULT put_Compatibility(TASK_COMPATIBILITY value) = 0;
  virtual HRESULT get_DisallowStartIfOnBatteries(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_DisallowStartIfOnBatteries(VARIANT_BOOL value) = 0;
  virtual HRESULT get_RunOnlyIfNetworkAvailable(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_RunOnlyIfNetworkAvailable(VARIANT_BOOL value) = 0;
  virtual HRESULT get_StopIfGoingOnBatteries(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_StopIfGoingOnBatteries(VARIANT_BOOL value) = 0;
  virtual HRESULT get_AllowDemandStart(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_AllowDemandStart(VARIANT_BOOL value) = 0;
  // Switches the entire task, whereas ITrigger::put_Enabled switches a single trigger.
  virtual HRESULT get_Enabled(VARIANT_BOOL* value) = 0;
  virtual HRESULT put_Enabled(VARIANT_BOOL value) = 0;
  // An ISO 8601 duration as well. On Windows "PT0S" means no limit, and the default is three days.
  virtual HRESULT get_ExecutionTimeLimit(BSTR* value) = 0;
  virtual HRESULT put_ExecutionTimeLimit(BSTR value) = 0;
  virtual HRESULT get_MultipleInstances(TASK_INSTANCES_POLICY* value) = 0;
  virtual HRESULT put_MultipleInstances(TASK_INSTANCES_POLICY value) = 0;
  // Runs backwards: 0 is the highest priority and 10 the lowest, with 7 as the Windows default.
  virtual HRESULT get_Priority(int* value) = 0;
  virtual HRESULT put_Priority(int value) = 0;
};

struct IRegistrationInfo : IUnknown {
  virtual HRESULT get_Author(BSTR* value) = 0;
  virtual HRESULT put_Author(BSTR value) = 0;
  virtual HRESULT get_Description(BSTR* value) = 0;
  virtual HRESULT put_Description(BSTR value) = 0;
};

// The account the task runs under and its rights. RegisterTaskDefinition takes a user and a logon
// type too, so keep the two places consistent.
struct IPrincipal : IUnknown {
  virtual HRESULT get_UserId(BSTR* value) = 0;
  virtual HRESULT put_UserId(BSTR value) = 0;
  virtual HRESULT get_LogonType(TASK_LOGON_TYPE* value) = 0;
  virtual HRESULT put_LogonType(TASK_LOGON_TYPE value) = 0;
  virtual HRESULT get_RunLevel(TASK_RUNLEVEL_TYPE* value) = 0;
  virtual HRESULT put_RunLevel(TASK_RUNLEVEL_TYPE value) = 0;
};

// A draft of a task. Its parts are reached through the getters and filled in there; nothing is
// scheduled until the definition is passed to ITaskFolder::RegisterTaskDefinition.
struct ITaskDefinition : IUnknown {
  virtual HRESULT get_RegistrationInfo(IRegistrationInfo** info) = 0;
  virtual HRESULT get_Triggers(ITriggerCollection** triggers) = 0;
  virtual HRESULT get_Settings(ITaskSettings** settings) = 0;
  virtual HRESULT get_Principal(IPrincipal** principal) = 0;
  virtual HRESULT get_Actions(IActionCollection** actions) = 0;
  virtual HRESULT get_XmlText(BSTR* xml) = 0;
  // Sets the definition as a whole from task XML, an alternative to filling in the parts one by
  // one.
  virtual HRESULT put_XmlText(BSTR xml) = 0;
};

struct IRegisteredTask : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT get_Enabled(VARIANT_BOOL* enabled) = 0;
  // On Windows, editing this definition does not alter the registered task until it is registered
  // again.
  virtual HRESULT get_Definition(ITaskDefinition** definition) = 0;
  virtual HRESULT get_Xml(BSTR* xml) = 0;
};

struct ITaskFolder : IUnknown {
  virtual HRESULT get_Name(BSTR* name) = 0;
  virtual HRESULT get_Path(BSTR* path) = 0;
  virtual HRESULT GetTask(BSTR path, IRegisteredTask** task) = 0;
  // The Windows API reserves `flags`; pass 0.
  virtual HRESULT DeleteTask(BSTR name, LONG flags) = 0;
  // `flags` takes TASK_CREATION values. The user, password and sddl variants are optional in the
  // Windows API and are passed as VT_EMPTY when unused.
  virtual HRESULT RegisterTaskDefinition(BSTR path,
                                         ITaskDefinition* definition,
                                         LONG flags,
                                         VARIANT user_id,
                                         VARIANT password,
                                         TASK_LOGON_TYPE logon_type,
                                         VARIANT sddl,
                                         IRegisteredTask** task) = 0;
};

// The entry point, made from CLSID_TaskScheduler. The order is Connect, GetFolder, NewTask, fill
// in the definition, then register it in the folder.
struct ITaskService : IUnknown {
  // Four empty variants mean the local machine and the caller's own account.
  virtual HRESULT Connect(VARIANT server, VARIANT user, VARIANT domain, VARIANT password) = 0;
  virtual HRESULT get_Connected(VARIANT_BOOL* connected) = 0;
  // The root folder's path is a single backslash.
  virtual HRESULT GetFolder(BSTR path, ITaskFolder** folder) = 0;
  virtual HRESULT NewTask(DWORD flags, ITaskDefinition** definition) = 0;
};

namespace glint::platform {
// The class factory of CLSID_TaskScheduler, called by CoCreateInstance.
HRESULT CreateTaskService(REFIID iid, void** object);
}  // namespace glint::platform
