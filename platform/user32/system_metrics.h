// GetSystemMetrics (winuser.h): only the metrics the programs ask for.
#pragma once

#include "platform/win/types.h"

inline constexpr int SM_SERVERR2 = 89;

// GetSystemMetrics(SM_SERVERR2): the build number of Windows Server 2003 R2 on that system,
// else 0 (the profile's `server_r2`). Any other index gives 0, as Windows gives for an index it
// does not know; the call never sets the last error.
int GetSystemMetrics(int index);
