// Task Scheduler 1.0 (mstask.h), the scheduler of Windows before Vista: the scheduler object
// (CLSID_CTaskScheduler), work items (ITask), their triggers (ITaskTrigger with the 48-byte
// TASK_TRIGGER) and IPersistFile::Save, which writes a task to disk. Each task is one file,
// "<name>.job" in the Tasks folder of the Windows folder (C:\Windows\Tasks), in the documented
// binary .JOB format (platform/mstask/job_file.h). Nothing reaches the disk before Save.
// Methods return HRESULTs and leave the thread's last error alone; each can be failed through
// the fault plan under its "Interface::Method" name. CoCreateInstance hands out the scheduler on
// profiles older than Windows Vista only, as the class exists only there.
#pragma once

#include "platform/ole32/com.h"

enum TASK_TRIGGER_TYPE : int {
  TASK_TIME_TRIGGER_ONCE = 0,
  TASK_TIME_TRIGGER_DAILY = 1,
  TASK_TIME_TRIGGER_WEEKLY = 2,
  TASK_TIME_TRIGGER_MONTHLYDATE = 3,
  TASK_TIME_TRIGGER_MONTHLYDOW = 4,
  TASK_EVENT_TRIGGER_ON_IDLE = 5,
  TASK_EVENT_TRIGGER_AT_SYSTEMSTART = 6,
  TASK_EVENT_TRIGGER_AT_LOGON = 7,
};

struct DAILY {
  WORD DaysInterval;
};
struct WEEKLY {
  WORD WeeksInterval;
  WORD rgfDaysOfTheWeek;
};
struct MONTHLYDATE {
  DWORD rgfDays;
  WORD rgfMonths;
};
struct MONTHLYDOW {
  WORD wWhichWeek;
  WORD rgfDaysOfTheWeek;
  WORD rgfMonths;
};
union TRIGGER_TYPE_UNION {
  DAILY Daily;
  WEEKLY Weekly;
  MONTHLYDATE MonthlyDate;
  MONTHLYDOW MonthlyDOW;
};

// 48 bytes, laid out as in a .job file.
struct TASK_TRIGGER {
  WORD cbTriggerSize;
  WORD Reserved1;
  WORD wBeginYear;
  WORD wBeginMonth;
  WORD wBeginDay;
  WORD wEndYear;
  WORD wEndMonth;
  WORD wEndDay;
  WORD wStartHour;
  WORD wStartMinute;
  DWORD MinutesDuration;
  DWORD MinutesInterval;
  DWORD rgFlags;
  TASK_TRIGGER_TYPE TriggerType;
  TRIGGER_TYPE_UNION Type;
  WORD Reserved2;
  WORD wRandomMinutesInterval;
};
using PTASK_TRIGGER = TASK_TRIGGER*;
static_assert(sizeof(TASK_TRIGGER) == 48);

inline constexpr DWORD TASK_TRIGGER_FLAG_HAS_END_DATE = 0x1;
inline constexpr DWORD TASK_TRIGGER_FLAG_KILL_AT_DURATION_END = 0x2;
inline constexpr DWORD TASK_TRIGGER_FLAG_DISABLED = 0x4;

inline constexpr DWORD TASK_FLAG_INTERACTIVE = 0x1;
inline constexpr DWORD TASK_FLAG_DELETE_WHEN_DONE = 0x2;
inline constexpr DWORD TASK_FLAG_DISABLED = 0x4;
inline constexpr DWORD TASK_FLAG_START_ONLY_IF_IDLE = 0x10;
inline constexpr DWORD TASK_FLAG_KILL_ON_IDLE_END = 0x20;
inline constexpr DWORD TASK_FLAG_DONT_START_IF_ON_BATTERIES = 0x40;
inline constexpr DWORD TASK_FLAG_KILL_IF_GOING_ON_BATTERIES = 0x80;
inline constexpr DWORD TASK_FLAG_RUN_ONLY_IF_DOCKED = 0x100;
inline constexpr DWORD TASK_FLAG_HIDDEN = 0x200;
inline constexpr DWORD TASK_FLAG_RUN_IF_CONNECTED_TO_INTERNET = 0x400;
inline constexpr DWORD TASK_FLAG_RESTART_ON_IDLE_RESUME = 0x800;
inline constexpr DWORD TASK_FLAG_SYSTEM_REQUIRED = 0x1000;
inline constexpr DWORD TASK_FLAG_RUN_ONLY_IF_LOGGED_ON = 0x2000;

inline constexpr HRESULT SCHED_S_TASK_READY = 0x00041300;
inline constexpr HRESULT SCHED_S_TASK_RUNNING = 0x00041301;
inline constexpr HRESULT SCHED_S_TASK_DISABLED = 0x00041302;
inline constexpr HRESULT SCHED_S_TASK_HAS_NOT_RUN = 0x00041303;
inline constexpr HRESULT SCHED_E_TRIGGER_NOT_FOUND = static_cast<HRESULT>(0x80041309u);
inline constexpr HRESULT SCHED_E_INVALID_TASK = static_cast<HRESULT>(0x8004130Eu);
inline constexpr HRESULT SCHED_E_UNKNOWN_OBJECT_VERSION = static_cast<HRESULT>(0x80041313u);
inline constexpr HRESULT SCHED_E_UNSUPPORTED_ACCOUNT_OPTION = static_cast<HRESULT>(0x80041314u);
inline constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = static_cast<HRESULT>(0x80040111u);

// {148BD52A-A2AB-11CE-B11F-00AA00530503}
inline constexpr CLSID CLSID_CTaskScheduler = {0x148BD52A,
                                               0xA2AB,
                                               0x11CE,
                                               {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
// {148BD520-A2AB-11CE-B11F-00AA00530503}
inline constexpr CLSID CLSID_CTask = {0x148BD520,
                                      0xA2AB,
                                      0x11CE,
                                      {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
// {148BD527-A2AB-11CE-B11F-00AA00530503}
inline constexpr IID IID_ITaskScheduler = {0x148BD527,
                                           0xA2AB,
                                           0x11CE,
                                           {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
// {148BD524-A2AB-11CE-B11F-00AA00530503}
inline constexpr IID IID_ITask = {0x148BD524,
                                  0xA2AB,
                                  0x11CE,
                                  {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
// {A6B952F0-A4B1-11D0-997D-00AA006887EC}
inline constexpr IID IID_IScheduledWorkItem = {0xA6B952F0,
                                               0xA4B1,
                                               0x11D0,
                                               {0x99, 0x7D, 0x00, 0xAA, 0x00, 0x68, 0x87, 0xEC}};
// {148BD52B-A2AB-11CE-B11F-00AA00530503}
inline constexpr IID IID_ITaskTrigger = {0x148BD52B,
                                         0xA2AB,
                                         0x11CE,
                                         {0xB1, 0x1F, 0x00, 0xAA, 0x00, 0x53, 0x05, 0x03}};
// {0000010B-0000-0000-C000-000000000046}
inline constexpr IID IID_IPersistFile = {0x0000010B,
                                         0x0000,
                                         0x0000,
                                         {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct ITaskTrigger : IUnknown {
  // E_INVALIDARG for a trigger the scheduler cannot run (see the README of this folder).
  virtual HRESULT SetTrigger(const PTASK_TRIGGER trigger) = 0;
  virtual HRESULT GetTrigger(PTASK_TRIGGER trigger) = 0;
};

// Strings handed out (Get...) are allocated with CoTaskMemAlloc; the caller frees them.
struct IScheduledWorkItem : IUnknown {
  virtual HRESULT CreateTrigger(WORD* new_index, ITaskTrigger** trigger) = 0;
  virtual HRESULT GetTriggerCount(WORD* count) = 0;
  // SCHED_E_TRIGGER_NOT_FOUND for an index past the last trigger.
  virtual HRESULT GetTrigger(WORD index, ITaskTrigger** trigger) = 0;
  virtual HRESULT GetStatus(HRESULT* status) = 0;
  virtual HRESULT SetComment(LPCWSTR comment) = 0;
  virtual HRESULT GetComment(LPWSTR* comment) = 0;
  virtual HRESULT SetCreator(LPCWSTR creator) = 0;
  virtual HRESULT GetCreator(LPWSTR* creator) = 0;
  virtual HRESULT SetFlags(DWORD flags) = 0;
  virtual HRESULT GetFlags(DWORD* flags) = 0;
  // "" with a null password is the system account; a password for it is E_INVALIDARG; another
  // account without a password needs TASK_FLAG_RUN_ONLY_IF_LOGGED_ON (else
  // SCHED_E_UNSUPPORTED_ACCOUNT_OPTION).
  virtual HRESULT SetAccountInformation(LPCWSTR account, LPCWSTR password) = 0;
};

struct ITask : IScheduledWorkItem {
  virtual HRESULT SetApplicationName(LPCWSTR name) = 0;
  virtual HRESULT GetApplicationName(LPWSTR* name) = 0;
  virtual HRESULT SetParameters(LPCWSTR parameters) = 0;
  virtual HRESULT GetParameters(LPWSTR* parameters) = 0;
  virtual HRESULT SetWorkingDirectory(LPCWSTR directory) = 0;
  virtual HRESULT GetWorkingDirectory(LPWSTR* directory) = 0;
};

struct IPersistFile : IUnknown {
  // A null name writes the file the task was activated or created as; another name (a full
  // Windows path) writes that file, and with `remember` it is the task's file from then on.
  virtual HRESULT Save(LPCOLESTR file_name, BOOL remember) = 0;
};

struct ITaskScheduler : IUnknown {
  // The task as an ITask; HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such task,
  // SCHED_E_INVALID_TASK or SCHED_E_UNKNOWN_OBJECT_VERSION for a file that is not a readable task.
  virtual HRESULT Activate(LPCWSTR name, REFIID iid, IUnknown** task) = 0;
  // HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND) when there is no such task.
  virtual HRESULT Delete(LPCWSTR name) = 0;
  // A new task in memory (CLSID_CTask as ITask only); HRESULT_FROM_WIN32(ERROR_FILE_EXISTS) when
  // the name is taken.
  virtual HRESULT NewWorkItem(LPCWSTR name, REFCLSID clsid, REFIID iid, IUnknown** item) = 0;
};

namespace glint::platform {
// The class factory of CLSID_CTaskScheduler, called by CoCreateInstance.
HRESULT CreateTaskScheduler(REFIID iid, void** object);
}  // namespace glint::platform
