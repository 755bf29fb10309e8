// Winsock 2 as the programs above the platform see it. Built for Windows it is the system's
// header (which platform/windows.h includes first, before <windows.h>); built here it is the
// emulated machine's sockets, kept out of platform/windows.h because it must not meet the host's
// own socket headers in one translation unit.
#pragma once

#ifdef _WIN32
#include "platform/windows.h"
#else
#include "platform/ws2_32/winsock2.h"
#endif
