/*
 * Builds UUIDs from getrandom bytes, formats them into malloc'd text and releases that text; a
 * string from UuidToStringA must go back through RpcStringFreeA.
 */
#include "platform/rpcrt4/rpc.h"

#include <sys/random.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/machine/fault_plan.h"
#include "platform/win/errors.h"

RPC_STATUS UuidCreate(UUID* uuid) {
  if (uuid == nullptr)
    return ERROR_INVALID_PARAMETER;
  unsigned char bytes[16] = {};
  (void)!getrandom(bytes, sizeof(bytes), 0);
  std::memcpy(uuid, bytes, sizeof(bytes));
  // The top four bits hold the version: 0xABCD becomes 0x4BCD.
  uuid->Data3 = static_cast<std::uint16_t>((uuid->Data3 & 0x0FFF) | 0x4000);
  // The top two bits become binary 10, the variant, so the byte ends up in 0x80 to 0xBF: 0xFF
  // becomes 0xBF.
  uuid->Data4[0] = static_cast<std::uint8_t>((uuid->Data4[0] & 0x3F) | 0x80);
  if (auto error = glint::machine::CheckFault("UuidCreate", std::string_view()))
    return static_cast<RPC_STATUS>(*error);
  return RPC_S_OK;
}

RPC_STATUS UuidToStringA(const UUID* uuid, RPC_CSTR* text) {
  if (uuid == nullptr || text == nullptr)
    return ERROR_INVALID_PARAMETER;
  *text = nullptr;
  if (auto error = glint::machine::CheckFault("UuidToStringA", std::string_view()))
    return static_cast<RPC_STATUS>(*error);
  // 36 characters plus the terminating NUL.
  auto* out = static_cast<char*>(std::malloc(37));
  if (out == nullptr)
    return RPC_S_OUT_OF_MEMORY;
  std::snprintf(out, 37, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", uuid->Data1,
                uuid->Data2, uuid->Data3, uuid->Data4[0], uuid->Data4[1], uuid->Data4[2],
                uuid->Data4[3], uuid->Data4[4], uuid->Data4[5], uuid->Data4[6], uuid->Data4[7]);
  *text = reinterpret_cast<RPC_CSTR>(out);
  return RPC_S_OK;
}

RPC_STATUS RpcStringFreeA(RPC_CSTR* text) {
  if (text == nullptr)
    return ERROR_INVALID_PARAMETER;
  // free accepts null, so releasing an already released pointer does nothing.
  std::free(*text);
  *text = nullptr;
  return RPC_S_OK;
}
