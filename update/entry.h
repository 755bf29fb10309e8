// The entry of the update service: resolves its own path, builds its service identity and either
// acts on one switch or runs as the service.
#pragma once

#include "platform/win/types.h"

inline constexpr int kExitSilentUpdateEnabled = 1001;
inline constexpr int kExitOutOfMemory = -1;

int UpdateServiceMain(int argc, WCHAR** argv);
