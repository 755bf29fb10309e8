// Thread-local last error (GetLastError / SetLastError). Calls of the BOOL/handle model set it on
// failure; registry and HRESULT calls leave it alone, as on Windows.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

DWORD GetLastError();
void SetLastError(DWORD error);
