// Loading system modules (libloaderapi.h). The emulated machine has no DLLs: the system modules
// a program may load (crypt32, advapi32, kernel32) are files in the system folders that stand
// for a table of the module's exported functions. A module is loaded by path, subject to WOW64
// file-system redirection, and its architecture must match the process's.
#pragma once

#include "platform/win/types.h"

// LoadLibraryW: a name without a folder is looked up in the system folder. A missing file: NULL
// with ERROR_MOD_NOT_FOUND (126); a file that is not a module of this process's architecture
// (a 32-bit program loading from the real System32 with redirection off): 193. Loading a loaded
// module again returns the same handle and counts a reference.
HMODULE LoadLibraryW(LPCWSTR file_name);
// GetProcAddress: the exported function, or NULL with ERROR_PROC_NOT_FOUND (127); an unknown
// module: ERROR_MOD_NOT_FOUND (126).
FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name);
// FreeLibrary: drops one reference; FALSE with ERROR_MOD_NOT_FOUND for an unknown module.
BOOL FreeLibrary(HMODULE module);

namespace glint::platform {

// Writes the module files into the system folders of a new machine (System32, and SysWOW64 on
// a 64-bit profile).
[[nodiscard]] bool InstallSystemModules(bool is_64bit);

}  // namespace glint::platform
