/*
 * Asks the RPC runtime for a UUID and copies its text, because the runtime's own buffer must be
 * released with RpcStringFreeA.
 */
#include "common/uuid_text.h"

#include "platform/windows.h"

std::string NewUuidText() {
  UUID uuid{};
  RPC_STATUS status = UuidCreate(&uuid);
  if (status != RPC_S_OK && status != static_cast<RPC_STATUS>(RPC_S_UUID_LOCAL_ONLY))
    return {};
  RPC_CSTR text = nullptr;
  if (UuidToStringA(&uuid, &text) != RPC_S_OK || text == nullptr)
    return {};
  std::string result(reinterpret_cast<const char*>(text));
  RpcStringFreeA(&text);
  return result;
}
