// Registry calls of advapi32 (winreg.h). As on Windows they RETURN the Win32 error code
// (ERROR_SUCCESS = 0) and never touch the thread's last error. Keys live in the machine's
// registry store (registry_store.h) and are shared by every process of the machine.
//
// Roots: HKEY_LOCAL_MACHINE, HKEY_USERS; HKEY_CURRENT_USER is HKEY_USERS\<SID> of the process's
// registry user (LocalSystem, S-1-5-18, unless SetRegistryCurrentUser says otherwise: a service
// running as LocalSystem sees the SYSTEM user's hive, fixed per process, as Windows does);
// HKEY_CLASSES_ROOT is HKEY_LOCAL_MACHINE\SOFTWARE\Classes.
//
// Views: on a 64-bit profile a 32-bit (WOW64) process sees HKLM\SOFTWARE\X at
// HKLM\SOFTWARE\WOW6432Node\X unless it passes KEY_WOW64_64KEY; KEY_WOW64_32KEY selects the
// 32-bit view from a native process. Keys Windows shares between the views (ProfileList,
// Classes apart from CLSID and a few others, Policies, ...) are not redirected. On a 32-bit
// profile there is one view and the flags are ignored.
#pragma once

#include <string>

#include "platform/win/types.h"

struct HKEY__;
using HKEY = HKEY__*;
using PHKEY = HKEY*;
using REGSAM = DWORD;

// Predefined keys: the sign-extended constants of winreg.h.
inline HKEY const HKEY_CLASSES_ROOT =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000000u)));
inline HKEY const HKEY_CURRENT_USER =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000001u)));
inline HKEY const HKEY_LOCAL_MACHINE =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000002u)));
inline HKEY const HKEY_USERS =
    reinterpret_cast<HKEY>(static_cast<std::intptr_t>(static_cast<LONG>(0x80000003u)));

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_EXECUTE = 0x20019;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;
inline constexpr REGSAM MAXIMUM_ALLOWED = 0x02000000;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_LINK = 6;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

// RegOpenKeyExW: a missing key (any component) 2; result null 87; bad handle 6; the key of the
// handle deleted 1018; a name starting with '\' 161; a name component over 255 characters 87.
// A null or empty sub-key opens a new handle to the same key. The handle's rights are the ones
// asked for (generic rights mapped); later calls check them (5).
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR sub_key, DWORD options, REGSAM desired, PHKEY result);
// RegCreateKeyExW: creates every missing key along the path; disposition 1 (created) or 2.
// Creating below a handle without KEY_CREATE_SUB_KEY: 5.
LSTATUS RegCreateKeyExW(HKEY key,
                        LPCWSTR sub_key,
                        DWORD reserved,
                        LPWSTR class_name,
                        DWORD options,
                        REGSAM desired,
                        const SECURITY_ATTRIBUTES* security,
                        PHKEY result,
                        DWORD* disposition);
// RegQueryValueExW: missing value 2; no KEY_QUERY_VALUE 5; data without a size 87; data null:
// size only; size too small: 234 with the size needed and the buffer untouched. Data come back
// exactly as stored, whatever their type.
LSTATUS RegQueryValueExW(HKEY key,
                         LPCWSTR name,
                         DWORD* reserved,
                         DWORD* type,
                         BYTE* data,
                         DWORD* data_size);
// RegSetValueExW: needs KEY_SET_VALUE (5); stores exactly data_size bytes; data null with a
// size: 998.
LSTATUS RegSetValueExW(HKEY key,
                       LPCWSTR name,
                       DWORD reserved,
                       DWORD type,
                       const BYTE* data,
                       DWORD data_size);
// RegDeleteValueW: missing 2; needs KEY_SET_VALUE.
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR name);
// RegDeleteKeyW: the key must have no subkeys (5); missing 2; the handle's rights do not matter.
// An empty name deletes the handle's own key. Handles of a deleted key then give 1018.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR sub_key);
// RegDeleteKeyExW: the same in the view that `desired` selects.
LSTATUS RegDeleteKeyExW(HKEY key, LPCWSTR sub_key, REGSAM desired, DWORD reserved);
// RegCloseKey: 0; an unknown handle 6; a predefined key is a harmless no-op.
LSTATUS RegCloseKey(HKEY key);
// RegEnumKeyExW: subkeys in the registry's order (by upper-case name); past the end 259
// (ERROR_NO_MORE_ITEMS); name buffer (characters, terminator included) too small: 234. Needs
// KEY_ENUMERATE_SUB_KEYS. WOW6432Node is hidden in the 32-bit view.
LSTATUS RegEnumKeyExW(HKEY key,
                      DWORD index,
                      LPWSTR name,
                      DWORD* name_length,
                      DWORD* reserved,
                      LPWSTR class_name,
                      DWORD* class_length,
                      FILETIME* last_write);
// RegEnumValueW: values in the order they were created; 259 past the end; 234 when the name or
// the data buffer is too small. Needs KEY_QUERY_VALUE.
LSTATUS RegEnumValueW(HKEY key,
                      DWORD index,
                      LPWSTR name,
                      DWORD* name_length,
                      DWORD* reserved,
                      DWORD* type,
                      BYTE* data,
                      DWORD* data_size);

namespace glint::platform {

inline constexpr const char16_t* kLocalSystemSid = u"S-1-5-18";

// The user whose hive HKEY_CURRENT_USER opens in this process (default: LocalSystem).
void SetRegistryCurrentUser(std::u16string sid);
std::u16string RegistryCurrentUser();

}  // namespace glint::platform
