// Path, folder and environment calls of kernel32 (processenv.h, fileapi.h, sysinfoapi.h,
// wow64apiset.h).
#pragma once

#include "platform/win/types.h"

// GetFullPathNameW: a pure string operation against the current directory; returns the length
// without the terminator, or the size needed including the terminator when `length` is too
// small, or 0 with ERROR_INVALID_PARAMETER for an empty name.
DWORD GetFullPathNameW(LPCWSTR name, DWORD length, LPWSTR buffer, LPWSTR* file_part);
DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer);
// SetCurrentDirectoryW: the folder must exist (ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND /
// ERROR_DIRECTORY for a file).
BOOL SetCurrentDirectoryW(LPCWSTR path);
// GetModuleFileNameW: only the process image (module null) is known.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD length);
UINT GetSystemDirectoryW(LPWSTR buffer, UINT length);
UINT GetWindowsDirectoryW(LPWSTR buffer, UINT length);
// GetSystemWow64DirectoryW: 0 with ERROR_CALL_NOT_IMPLEMENTED (120) on a 32-bit profile.
UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT length);
// Per-thread WOW64 file-system redirection. On a process that is not WOW64 both fail with
// ERROR_INVALID_FUNCTION (1).
BOOL Wow64DisableWow64FsRedirection(LPVOID* old_value);
BOOL Wow64RevertWow64FsRedirection(LPVOID old_value);
// GetTempPathW: %TMP%, %TEMP%, %USERPROFILE%, then the Windows folder; always ends with "\".
DWORD GetTempPathW(DWORD length, LPWSTR buffer);
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value);
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
// GetTempFileNameW: "<dir>\<first three characters of prefix><hex>.TMP". With unique 0 it tries
// numbers from a time-based start until it creates a new empty file; returns the number used.
// A folder longer than MAX_PATH - 14: 0 with ERROR_BUFFER_OVERFLOW (111); a missing folder: 0
// with ERROR_PATH_NOT_FOUND (3). With a non-zero unique it only builds the name.
UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name);
