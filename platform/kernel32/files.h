// File and folder calls of kernel32 (fileapi.h). Share modes are honoured between handles of
// all processes of the machine: an open whose access or share mode conflicts with an existing
// handle fails with ERROR_SHARING_VIOLATION (32), as on Windows. Times are the machine's
// emulated clock: a write stamps the file with the emulated present.
#pragma once

#include "platform/win/types.h"

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD FILE_READ_DATA = 0x1;
inline constexpr DWORD FILE_LIST_DIRECTORY = 0x1;
inline constexpr DWORD FILE_WRITE_DATA = 0x2;
inline constexpr DWORD FILE_APPEND_DATA = 0x4;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x100;
inline constexpr DWORD DELETE = 0x10000;
inline constexpr DWORD SYNCHRONIZE = 0x100000;

inline constexpr DWORD FILE_SHARE_READ = 0x1;
inline constexpr DWORD FILE_SHARE_WRITE = 0x2;
inline constexpr DWORD FILE_SHARE_DELETE = 0x4;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
inline constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
inline constexpr DWORD FILE_ATTRIBUTE_SYSTEM = 0x4;
inline constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
inline constexpr DWORD FILE_ATTRIBUTE_ARCHIVE = 0x20;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
inline constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
inline constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;
inline constexpr DWORD FILE_FLAG_BACKUP_SEMANTICS = 0x02000000;
inline constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000;
inline constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
inline constexpr DWORD FILE_FLAG_WRITE_THROUGH = 0x80000000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;
inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

inline constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
inline constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
inline constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;

struct WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
};

struct WIN32_FILE_ATTRIBUTE_DATA {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
};

struct BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
};

enum GET_FILEEX_INFO_LEVELS { GetFileExInfoStandard = 0 };

// CreateFileW: dispositions and results as Windows (CREATE_NEW on an existing file: 80;
// CREATE_ALWAYS / OPEN_ALWAYS on an existing file succeed with last error 183; a missing file:
// 2, a missing folder on the way: 3; a folder without FILE_FLAG_BACKUP_SEMANTICS: 5; a read-only
// file for writing: 5; CREATE_ALWAYS over a hidden or system file without those attributes: 5).
HANDLE CreateFileW(LPCWSTR name,
                   DWORD access,
                   DWORD share_mode,
                   SECURITY_ATTRIBUTES* security,
                   DWORD disposition,
                   DWORD flags_and_attributes,
                   HANDLE template_file);
// With FILE_FLAG_OPEN_REPARSE_POINT a link is opened as itself (its handle shows
// FILE_ATTRIBUTE_REPARSE_POINT; reading or writing through it fails with 5; CREATE_NEW on it: 80).
// A folder opened with FILE_FLAG_BACKUP_SEMANTICS, data access and a share mode without
// FILE_SHARE_DELETE is held: every path at or below it names that folder while the handle lives
// (see kernel32/held_folders.h for how the emulation keeps that against host processes).
BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, DWORD* read, void* overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, DWORD* written, void* overlapped);
BOOL FlushFileBuffers(HANDLE file);
BOOL SetEndOfFile(HANDLE file);
BOOL SetFilePointerEx(HANDLE file,
                      LARGE_INTEGER distance,
                      LARGE_INTEGER* new_position,
                      DWORD method);
DWORD SetFilePointer(HANDLE file, LONG distance, LONG* distance_high, DWORD method);
BOOL GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
DWORD GetFileSize(HANDLE file, DWORD* size_high);
BOOL GetFileTime(HANDLE file, FILETIME* creation, FILETIME* last_access, FILETIME* last_write);
BOOL SetFileTime(HANDLE file,
                 const FILETIME* creation,
                 const FILETIME* last_access,
                 const FILETIME* last_write);

// GetFileInformationByHandle: attributes, times, size, link count and identity (volume serial
// and 64-bit file index: two handles show the same file exactly when all three agree) of the
// file or folder behind the handle, or of the link itself for a link handle. An unknown handle:
// 6.
BOOL GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);

enum FILE_INFO_BY_HANDLE_CLASS {
  FileBasicInfo = 0,
  FileStandardInfo = 1,
  FileNameInfo = 2,
  FileRenameInfo = 3,
  FileDispositionInfo = 4,
};

struct FILE_DISPOSITION_INFO {
  BOOLEAN DeleteFile;
};

struct FILE_RENAME_INFO {
  union {
    BOOLEAN ReplaceIfExists;
    DWORD Flags;
  };
  HANDLE RootDirectory;
  DWORD FileNameLength;  // in bytes, without a terminator
  WCHAR FileName[1];
};

// SetFileInformationByHandle acts on the file or folder behind the handle, wherever it is now,
// not on whatever its name leads to; both classes need DELETE access on the handle (else 5).
// - FileDispositionInfo: DeleteFile TRUE marks the entry delete-pending (new opens of it then
//   fail with 5) and the name goes when the handle closes; FALSE takes the mark back. A folder
//   with anything in it: 145; a read-only file: 5. A link handle (FILE_FLAG_OPEN_REPARSE_POINT)
//   deletes the link itself.
// - FileRenameInfo: FileName (FileNameLength bytes) is a path, or with RootDirectory a name
//   relative to that folder handle. An existing target without ReplaceIfExists: 183; replacing
//   a folder or a read-only file: 5; a target another handle keeps without FILE_SHARE_DELETE:
//   32; a bad name: 123; a missing target folder: 3. A link handle renames the link itself.
// Any other class, a null buffer or a size too small for the class: 87; an unknown handle: 6.
// Unlike Windows, the emulation removes a delete-pending name when the handle that marked it
// closes, even if other handles (which then keep the file itself) are still open.
BOOL SetFileInformationByHandle(HANDLE file,
                                FILE_INFO_BY_HANDLE_CLASS information_class,
                                LPVOID information,
                                DWORD size);

inline constexpr DWORD FILE_NAME_NORMALIZED = 0x0;
inline constexpr DWORD FILE_NAME_OPENED = 0x8;
inline constexpr DWORD VOLUME_NAME_DOS = 0x0;
inline constexpr DWORD VOLUME_NAME_GUID = 0x1;
inline constexpr DWORD VOLUME_NAME_NT = 0x2;
inline constexpr DWORD VOLUME_NAME_NONE = 0x4;

// GetFinalPathNameByHandleW: where the handle's file or folder (or link, for a link handle) is
// now, found from the handle, not from the name it was opened by: "\\?\C:\..." with
// VOLUME_NAME_DOS, "\..." without the drive with VOLUME_NAME_NONE (the GUID and NT forms are
// not emulated: 87). Returns the length without the terminator, or, when `size` is too small,
// the size needed including it (nothing written). An unknown handle: 0 with 6; a file whose
// every name is gone: 0 with 2.
DWORD GetFinalPathNameByHandleW(HANDLE file, LPWSTR path, DWORD size, DWORD flags);

// DeleteFileW, MoveFileExW and RemoveDirectoryW act on the last component as itself (a link
// goes or moves as a link). A file or folder that another handle keeps open without
// FILE_SHARE_DELETE cannot be deleted, moved or removed: 32. A move to another volume (another
// host file system) is made as a copy and a delete with MOVEFILE_COPY_ALLOWED, else fails with
// ERROR_NOT_SAME_DEVICE (17).
BOOL DeleteFileW(LPCWSTR name);
BOOL MoveFileExW(LPCWSTR existing, LPCWSTR target, DWORD flags);
BOOL CopyFileW(LPCWSTR existing, LPCWSTR target, BOOL fail_if_exists);
BOOL CreateDirectoryW(LPCWSTR path, SECURITY_ATTRIBUTES* security);
BOOL RemoveDirectoryW(LPCWSTR path);
DWORD GetFileAttributesW(LPCWSTR name);
BOOL SetFileAttributesW(LPCWSTR name, DWORD attributes);
BOOL GetFileAttributesExW(LPCWSTR name, GET_FILEEX_INFO_LEVELS level, LPVOID information);

// FindFirstFileW: "dir\*" lists "." and ".." first for every folder but a drive root, then the
// entries in name order without regard to case. A missing folder: 3; nothing matching: 2.
HANDLE FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* data);
// FindNextFileW: FALSE with ERROR_NO_MORE_FILES (18) at the end.
BOOL FindNextFileW(HANDLE find, WIN32_FIND_DATAW* data);
BOOL FindClose(HANDLE find);
