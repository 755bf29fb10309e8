// UUIDs of the RPC run-time (rpcdce.h): creation and their lower-case text form. The calls
// return an RPC_STATUS and leave the last error alone.
#pragma once

#include "platform/win/types.h"

using UUID = GUID;
using RPC_STATUS = LONG;
using RPC_CSTR = unsigned char*;

inline constexpr RPC_STATUS RPC_S_OK = 0;
inline constexpr RPC_STATUS RPC_S_OUT_OF_MEMORY = 14;

// A random (version 4) UUID: RPC_S_OK. The fault plan can make it return any status, e.g.
// RPC_S_UUID_LOCAL_ONLY (1824), which still fills the UUID.
RPC_STATUS UuidCreate(UUID* uuid);
// Allocates "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (36 lower-case characters); free it with
// RpcStringFreeA. RPC_S_OUT_OF_MEMORY (14) when it cannot be allocated.
RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text);
// Frees the string and sets the pointer to NULL.
RPC_STATUS RpcStringFreeA(RPC_CSTR* text);
