// COM as the programs use it (combaseapi.h, objbase.h, oleauto.h): apartment set-up per thread,
// process security, in-process class creation, GUIDs, BSTR and VARIANT. Every call returns an
// HRESULT and leaves the thread's last error alone, as COM does.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/win/errors.h"
#include "platform/win/types.h"

using IID = GUID;
using CLSID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using BSTR = OLECHAR*;
using VARIANT_BOOL = std::int16_t;
using VARTYPE = std::uint16_t;

inline constexpr VARIANT_BOOL VARIANT_TRUE = -1;
inline constexpr VARIANT_BOOL VARIANT_FALSE = 0;
inline constexpr VARTYPE VT_EMPTY = 0;
inline constexpr VARTYPE VT_I4 = 3;
inline constexpr VARTYPE VT_BSTR = 8;
inline constexpr VARTYPE VT_BOOL = 11;

inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
inline constexpr DWORD COINIT_APARTMENTTHREADED = 0x2;
inline constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
inline constexpr DWORD RPC_C_AUTHN_LEVEL_PKT_PRIVACY = 6;
inline constexpr DWORD RPC_C_IMP_LEVEL_IMPERSONATE = 3;
inline constexpr DWORD EOAC_NONE = 0;

inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_TOO_LATE = static_cast<HRESULT>(0x80010119u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT CO_E_NOTINITIALIZED = static_cast<HRESULT>(0x800401F0u);

inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
    return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i])
      return false;
  }
  return true;
}

// The base of every COM object: reference counted, asked for its interfaces by IID.
struct IUnknown {
  virtual HRESULT QueryInterface(REFIID iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  virtual ~IUnknown() = default;
};
inline constexpr IID IID_IUnknown = {0x00000000,
                                     0x0000,
                                     0x0000,
                                     {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct VARIANT {
  VARTYPE vt;
  WORD wReserved1;
  WORD wReserved2;
  WORD wReserved3;
  union {
    LONG lVal;
    VARIANT_BOOL boolVal;
    BSTR bstrVal;
    std::int64_t llVal;
  };
};

// CoInitializeEx: S_OK the first time on a thread, S_FALSE again in the same mode,
// RPC_E_CHANGED_MODE in the other mode. CoInitialize is the apartment-threaded form.
HRESULT CoInitializeEx(LPVOID reserved, DWORD mode);
HRESULT CoInitialize(LPVOID reserved);
void CoUninitialize();
// Once per process; a second call gives RPC_E_TOO_LATE.
HRESULT CoInitializeSecurity(void* descriptor,
                             LONG auth_services,
                             void* auth_list,
                             void* reserved1,
                             DWORD authn_level,
                             DWORD imp_level,
                             void* auth_info,
                             DWORD capabilities,
                             void* reserved3);
// The classes of this machine: the Task Scheduler 2.0 service on Vista and later profiles, the
// Task Scheduler 1.0 scheduler (CLSID_CTaskScheduler) on older ones; any other class, or one
// the profile's Windows lacks, is REGDB_E_CLASSNOTREG. A thread without CoInitialize gets
// CO_E_NOTINITIALIZED.
HRESULT CoCreateInstance(REFCLSID clsid,
                         IUnknown* outer,
                         DWORD context,
                         REFIID iid,
                         LPVOID* object);
// A random (version 4) GUID.
HRESULT CoCreateGuid(GUID* guid);
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (upper case): returns 39, or 0 when `size` < 39.
int StringFromGUID2(const GUID& guid, LPOLESTR buffer, int size);

// Memory that one side of a COM call allocates and the other frees (strings handed out by
// Task Scheduler 1.0). Null when it cannot be had.
LPVOID CoTaskMemAlloc(SIZE_T size);
void CoTaskMemFree(LPVOID block);

BSTR SysAllocString(LPCOLESTR text);
void SysFreeString(BSTR text);
UINT SysStringLen(BSTR text);
void VariantInit(VARIANT* value);
HRESULT VariantClear(VARIANT* value);

namespace glint::platform {
// The fault plan for a COM method ("ITaskFolder::GetTask"): an entry's error is taken as an
// HRESULT when it has the failure bit, otherwise as a Win32 error wrapped by HRESULT_FROM_WIN32.
std::optional<HRESULT> ComFault(std::string_view name);
// True when this thread has called CoInitialize(Ex) more often than CoUninitialize.
bool ComInitializedOnThisThread();
// Forgets the once-per-process security set-up (tests that run several set-ups in one process).
void ResetComSecurityForTesting();
}  // namespace glint::platform
