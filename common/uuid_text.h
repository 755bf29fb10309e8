// A fresh UUID in its text form, for the names and identifiers the feedback service makes
// (intermediate file names, report visitor ids): one helper, so every one reads alike.
#pragma once

#include <string>

// 36 lower-case hexadecimal characters in groups of 8-4-4-4-12, no braces; a locally unique id
// (RPC_S_UUID_LOCAL_ONLY) serves as well. Empty when none can be had.
std::string NewUuidText();
