// Task Scheduler 1.0 tasks as the machine tool prints and checks them.
#pragma once

#include <string>
#include <vector>

#include "platform/mstask/job_file.h"

namespace glint::tools {

// Every field of the .job file, one a line ("application C:\...").
std::string DescribeJob(const platform::jobs::Job& job);
// What would keep the scheduler from running the task: a trigger it refuses, no application.
std::vector<std::string> JobProblems(const platform::jobs::Job& job);

}  // namespace glint::tools
