// The scheduled task "Tessel Glint Player Updater" that runs the update service program every
// hour as the system account (the program then asks the SCM to start the service). Task
// Scheduler 2.0 on Windows NT 6.0 and later; Task Scheduler 1.0 (a .job file) on older systems.
#pragma once

#include <memory>
#include <string>

#include "service/service_host.h"

inline constexpr const char16_t* kUpdateTaskName = u"Tessel Glint Player Updater";
inline constexpr const char16_t* kUpdateTaskAuthor = u"Tessel Systems Incorporated";
inline constexpr const char16_t* kUpdateTriggerId = u"UpdateTrigger";
inline constexpr const char16_t* kUpdateStartBoundaryTemplate = u"2000-01-01T00:00:00Z";
inline constexpr const char16_t* kUpdateServiceName = u"TesselGlintPlayerUpdateSvc";
inline constexpr const char16_t* kUpdateServiceDisplayName = u"Tessel Glint Player Update Service";

// Creates the task for `program_path`, or refreshes an existing one: with 2.0 its hourly
// interval, StartWhenAvailable, compatibility, and its action's program path when that is
// another program's (failures 1258-1292, successes 1626, 1627); with 1.0 the interval of its
// first trigger and its application name when that is another program's (failures 1242-1257,
// warnings 1421-1424, successes 1624, 1625).
[[nodiscard]] bool CreateUpdateTask(const std::u16string& program_path);
// Deletes the task; true only when it was deleted. A missing task is not logged; the failures
// before the deletion are (1295-1299 with 2.0, 1293 and 1294 with 1.0).
[[nodiscard]] bool DeleteUpdateTask();

// The start boundary with a random minute: tens digit 0-5, units digit 0-9, each from rand_s
// (0 when no random value could be had).
std::u16string UpdateTaskStartBoundary();
// The start minute of the 1.0 trigger: 0 to 59 from rand_s, 0 when no random value could be had.
WORD UpdateTaskStartMinute();

// The update service's ServiceHost: its identity and the install hooks (update state and
// scheduled task). Null when its memory cannot be had (allocation site "ServiceHost").
std::unique_ptr<ServiceHost> NewUpdateServiceHost(std::u16string binary_path);
