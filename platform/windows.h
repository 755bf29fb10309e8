// The Windows API as the programs above the platform see it: include this one header, as a
// Windows program includes <windows.h>. Built for Windows it is the system's own headers; built
// here it is the emulated machine's API.
#pragma once

#ifdef _WIN32

// Winsock 2 before <windows.h>, which would otherwise bring in the old Winsock header.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

// Then the parts of the API that <windows.h> leaves out.
#include <mstask.h>
#include <objbase.h>
#include <oleauto.h>
#include <rpc.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <taskschd.h>
#include <tlhelp32.h>
#include <userenv.h>
#include <wincrypt.h>
#include <winhttp.h>

// SHFileOperationW's results from before Win32 error codes, documented but in no system header.
#ifndef DE_INVALIDFILES
inline constexpr int DE_INVALIDFILES = 0x7C;
#endif
#ifndef DE_ERROR_XP_MISSING
inline constexpr int DE_ERROR_XP_MISSING = 0x402;
#endif

#else

#include "platform/advapi32/crypt_hash.h"
#include "platform/advapi32/event_log.h"
#include "platform/advapi32/registry.h"
#include "platform/advapi32/services.h"
#include "platform/advapi32/tokens.h"
#include "platform/crypt32/crypt32.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/mapping.h"
#include "platform/kernel32/modules.h"
#include "platform/kernel32/mutex.h"
#include "platform/kernel32/paths.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/std_handles.h"
#include "platform/kernel32/strings.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/sysinfo.h"
#include "platform/kernel32/systime.h"
#include "platform/kernel32/toolhelp.h"
#include "platform/mstask/mstask.h"
#include "platform/ole32/com.h"
#include "platform/rpcrt4/crt_random.h"
#include "platform/rpcrt4/rpc.h"
#include "platform/shell32/shell32.h"
#include "platform/taskschd/taskschd.h"
#include "platform/user32/strings.h"
#include "platform/user32/system_metrics.h"
#include "platform/win/errors.h"
#include "platform/win/types.h"
#include "platform/winhttp/winhttp.h"

#endif  // _WIN32
