/*
 * Emulates the part of COM the programs need on top of the host's C library. A thread first raises
 * its own initialization count; CoCreateInstance refuses to work while that count is zero, then
 * picks a Task Scheduler class by the Windows version of the profile. The calls that set up COM,
 * create objects or make GUIDs ask the fault plan before they change any state, so an injected
 * failure leaves nothing to undo. Task memory and BSTRs come from different allocators, and each
 * block must go back through its matching free function.
 */
#include "platform/ole32/com.h"

#include <sys/random.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "platform/kernel32/sysinfo.h"
#include "platform/machine/fault_plan.h"
#include "platform/mstask/mstask.h"
#include "platform/taskschd/taskschd.h"

namespace {

thread_local int t_init_count = 0;
// Means something only while t_init_count is above zero.
thread_local DWORD t_mode = 0;
std::atomic<bool> g_security_set{false};

// The Task Scheduler 2.0 service exists from Windows Vista (NT 6.0) on.
bool TaskScheduler2Registered() {
  OSVERSIONINFOEXW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info))
    return true;
  // Version 5.1 gives false, 6.0 and 6.1 give true. A failed version query above counts as Vista
  // or later.
  return info.dwPlatformId == 2 && info.dwMajorVersion >= 6;
}

}  // namespace

using glint::platform::ComFault;

namespace glint::platform {
std::optional<HRESULT> ComFault(std::string_view name) {
  auto error = glint::machine::CheckFault(name, std::string_view());
  if (!error)
    return std::nullopt;
  auto value = static_cast<HRESULT>(*error);
  // An entry of 5 becomes 0x80070005, while 0x80004005 already has the failure bit and passes
  // unchanged.
  return FAILED(value) ? value : HRESULT_FROM_WIN32(*error);
}
bool ComInitializedOnThisThread() {
  return t_init_count > 0;
}
void ResetComSecurityForTesting() {
  g_security_set = false;
}
}  // namespace glint::platform

HRESULT CoInitializeEx(LPVOID, DWORD mode) {
  if (auto hr = ComFault("CoInitializeEx"))
    return *hr;
  if (t_init_count > 0) {
    // A refused mode does not raise the count, so it needs no CoUninitialize; the S_FALSE below
    // does raise it and needs one.
    if (t_mode != mode)
      return RPC_E_CHANGED_MODE;
    ++t_init_count;
    return S_FALSE;
  }
  t_mode = mode;
  t_init_count = 1;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) {
  if (auto hr = ComFault("CoInitialize"))
    return *hr;
  // The inner call consults the plan again, so a fault for "CoInitializeEx" fails CoInitialize
  // too.
  return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED);
}

// Surplus calls are ignored and the count stops at zero. From there the next CoInitializeEx may
// choose another mode.
void CoUninitialize() {
  if (t_init_count > 0)
    --t_init_count;
}

HRESULT CoInitializeSecurity(void*, LONG, void*, void*, DWORD, DWORD, void*, DWORD, void*) {
  if (auto hr = ComFault("CoInitializeSecurity"))
    return *hr;
  // Test and set in one atomic step: of several threads calling at once, exactly one gets S_OK.
  if (g_security_set.exchange(true))
    return RPC_E_TOO_LATE;
  return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD, REFIID iid, LPVOID* object) {
  if (object == nullptr)
    return E_POINTER;
  *object = nullptr;
  if (auto hr = ComFault("CoCreateInstance"))
    return *hr;
  if (t_init_count == 0)
    return CO_E_NOTINITIALIZED;
  // This test and the one for CLSID_CTaskScheduler use the same version check with opposite
  // results, so a profile offers one of the two schedulers, not both.
  if (clsid == CLSID_TaskScheduler && TaskScheduler2Registered()) {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return glint::platform::CreateTaskService(iid, object);
  }
  // Task Scheduler 1.0 is the scheduler of the systems before Vista.
  if (clsid == CLSID_CTaskScheduler && !TaskScheduler2Registered()) {
    if (outer != nullptr)
      return CLASS_E_NOAGGREGATION;
    return glint::platform::CreateTaskScheduler(iid, object);
  }
  return REGDB_E_CLASSNOTREG;
}

HRESULT CoCreateGuid(GUID* guid) {
  if (guid == nullptr)
    return E_INVALIDARG;
  if (auto hr = ComFault("CoCreateGuid"))
    return *hr;
  unsigned char bytes[16];
  // A short read counts as failure, and the caller's GUID is still untouched then.
  if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes)))
    return E_FAIL;
  std::memcpy(guid, bytes, sizeof(bytes));
  // Overwrites the top four bits of Data3 and the top two of Data4[0]: 0xABCD becomes 0x4BCD, and
  // 0xFF becomes 0xBF.
  guid->Data3 = static_cast<std::uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);   // version 4
  guid->Data4[0] = static_cast<std::uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
  return S_OK;
}

int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int size) {
  // 36 digits and hyphens, two braces and the terminator, which the loop copies as well. `size`
  // counts characters, not bytes.
  constexpr int kChars = 39;
  if (buffer == nullptr || size < kChars)
    return 0;
  char text[kChars + 1];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                guid.Data1, guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2],
                guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  for (int i = 0; i < kChars; ++i)
    buffer[i] = static_cast<OLECHAR>(text[i]);
  return kChars;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
  // malloc(0) may return null; asking for one byte keeps null as the sign of exhausted memory.
  return std::malloc(size == 0 ? 1 : size);
}

void CoTaskMemFree(LPVOID block) {
  std::free(block);
}

// A BSTR is preceded by its length in bytes, as Windows lays it out.
BSTR SysAllocString(LPCOLESTR text) {
  if (text == nullptr)
    return nullptr;
  std::size_t length = 0;
  while (text[length] != 0)
    ++length;
  // For "Task" the block has 4 + (4 + 1) * 2 = 14 bytes. The prefix holds 8, without the
  // terminator, and the pointer returned is 4 bytes into the block.
  auto* block = static_cast<std::uint32_t*>(
      ::operator new(sizeof(std::uint32_t) + (length + 1) * sizeof(OLECHAR), std::nothrow));
  if (block == nullptr)
    return nullptr;
  block[0] = static_cast<std::uint32_t>(length * sizeof(OLECHAR));
  auto* chars = reinterpret_cast<OLECHAR*>(block + 1);
  std::memcpy(chars, text, (length + 1) * sizeof(OLECHAR));
  return chars;
}

// Steps back over the length to the start of the block, so the pointer must be one that
// SysAllocString returned.
void SysFreeString(BSTR text) {
  if (text != nullptr)
    ::operator delete(reinterpret_cast<std::uint32_t*>(text) - 1);
}

UINT SysStringLen(BSTR text) {
  // Reads the stored length instead of scanning: 8 bytes give 4 characters.
  return text == nullptr ? 0 : reinterpret_cast<std::uint32_t*>(text)[-1] / sizeof(OLECHAR);
}

// Overwrites without freeing, so it is for a fresh VARIANT; one that may own a string goes through
// VariantClear.
void VariantInit(VARIANT* value) {
  std::memset(value, 0, sizeof(*value));
  value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
  if (value->vt == VT_BSTR)
    SysFreeString(value->bstrVal);
  // Resetting to VT_EMPTY means a second VariantClear does not free the string again.
  VariantInit(value);
  return S_OK;
}
