// The Windows API of the emulated machine, as the programs above the platform see it: include
// this one header, as a Windows program includes <windows.h>.
#pragma once

#include "platform/advapi32/crypt_hash.h"
#include "platform/advapi32/registry.h"
#include "platform/advapi32/services.h"
#include "platform/crypt32/crypt32.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/modules.h"
#include "platform/kernel32/paths.h"
#include "platform/kernel32/process.h"
#include "platform/kernel32/strings.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/sysinfo.h"
#include "platform/kernel32/systime.h"
#include "platform/ole32/com.h"
#include "platform/rpcrt4/rpc.h"
#include "platform/user32/system_metrics.h"
#include "platform/win/errors.h"
#include "platform/win/types.h"
#include "platform/winhttp/winhttp.h"
