// Shell calls (shlobj_core.h, shellapi.h, shlwapi.h): the well-known folders of a user, recursive
// deletion, and the empty-folder test. Nothing here follows a symbolic link or junction when it
// deletes: a link inside a deleted tree goes away as a link and its target stays, as on Windows.
#pragma once

#include "platform/win/errors.h"
#include "platform/win/types.h"

struct HWND__;
using HWND = HWND__*;

inline constexpr int CSIDL_APPDATA = 0x1A;
inline constexpr int CSIDL_LOCAL_APPDATA = 0x1C;
inline constexpr int CSIDL_WINDOWS = 0x24;
inline constexpr int CSIDL_SYSTEM = 0x25;
inline constexpr int CSIDL_PROFILE = 0x28;
inline constexpr int CSIDL_FLAG_DONT_VERIFY = 0x4000;
inline constexpr int CSIDL_FLAG_CREATE = 0x8000;
inline constexpr int CSIDL_FLAG_MASK = 0xFF00;
inline constexpr DWORD SHGFP_TYPE_CURRENT = 0;
inline constexpr DWORD SHGFP_TYPE_DEFAULT = 1;

// SHGetFolderPathW: the folder for `csidl` (CSIDL_PROFILE, CSIDL_APPDATA, CSIDL_LOCAL_APPDATA,
// CSIDL_SYSTEM, CSIDL_WINDOWS) of the token's user; without a token, of the user the calling
// thread impersonates, else of the process (LocalSystem: its folders lie below
// C:\Windows\system32\config\systemprofile). `path` (MAX_PATH characters) is emptied first.
// S_OK with the path (no trailing backslash); E_INVALIDARG for another folder or a `type` other
// than SHGFP_TYPE_CURRENT / SHGFP_TYPE_DEFAULT; HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND) when
// the folder does not exist and neither CSIDL_FLAG_CREATE (which creates it and its parents)
// nor CSIDL_FLAG_DONT_VERIFY is given; HRESULT_FROM_WIN32(ERROR_INVALID_HANDLE) for a handle
// that is not a token. The last error is left alone.
HRESULT SHGetFolderPathW(HWND window, int csidl, HANDLE token, DWORD type, LPWSTR path);

inline constexpr UINT FO_MOVE = 1;
inline constexpr UINT FO_COPY = 2;
inline constexpr UINT FO_DELETE = 3;
inline constexpr UINT FO_RENAME = 4;
using FILEOP_FLAGS = WORD;
inline constexpr FILEOP_FLAGS FOF_SILENT = 0x4;
inline constexpr FILEOP_FLAGS FOF_NOCONFIRMATION = 0x10;
inline constexpr FILEOP_FLAGS FOF_ALLOWUNDO = 0x40;
inline constexpr FILEOP_FLAGS FOF_NOERRORUI = 0x400;
inline constexpr int DE_INVALIDFILES = 0x7C;
inline constexpr int DE_ERROR_XP_MISSING = 0x402;

struct SHFILEOPSTRUCTW {
  HWND hwnd;
  UINT wFunc;
  LPCWSTR pFrom;  // double-NUL-terminated list
  LPCWSTR pTo;
  FILEOP_FLAGS fFlags;
  BOOL fAnyOperationsAborted;
  LPVOID hNameMappings;
  LPCWSTR lpszProgressTitle;
};

// SHFileOperationW, FO_DELETE only (the one operation the programs use; any other wFunc gives
// ERROR_INVALID_PARAMETER, 87). Every source is checked before anything is deleted: a missing
// one gives ERROR_FILE_NOT_FOUND (2), one in a missing folder DE_INVALIDFILES (0x7C); on
// Windows XP both are 0x402. A folder is deleted with everything in it, permanently (the
// emulation has no recycle bin). A file that an open handle keeps from being deleted stops the
// operation with ERROR_SHARING_VIOLATION (32), a read-only file with ERROR_ACCESS_DENIED (5);
// what was deleted before stays deleted. The result is the code; the last error is left alone.
int SHFileOperationW(SHFILEOPSTRUCTW* operation);

// PathIsDirectoryEmptyW: TRUE only for a folder with no entries besides "." and ".."; FALSE for
// a folder with entries, a file, or a missing path. The last error is left alone.
BOOL PathIsDirectoryEmptyW(LPCWSTR path);
