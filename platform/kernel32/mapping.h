// File mappings: a file's content seen as memory, as CreateFileMappingW and MapViewOfFile give
// it. Only what the services need is emulated: unnamed mappings of a file opened for reading,
// read-only views (PAGE_READONLY, FILE_MAP_READ).
#pragma once

#include "platform/win/types.h"

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;

// A mapping object of `file`, `maximum_size_high:low` bytes long (0: the file's size). Fails
// with null and ERROR_INVALID_HANDLE (6) for a handle that is not a file (pagefile-backed
// mappings are not emulated), ERROR_ACCESS_DENIED (5) when the handle lacks read access,
// ERROR_FILE_INVALID (1006) for an empty file mapped at its size, ERROR_NOT_ENOUGH_MEMORY (8)
// for a size beyond the file (the emulation does not grow files), ERROR_INVALID_PARAMETER (87)
// for a protection other than PAGE_READONLY, and ERROR_NOT_SUPPORTED (50) for a named mapping.
// Close it with CloseHandle; views stay valid after it is closed.
HANDLE CreateFileMappingW(HANDLE file,
                          SECURITY_ATTRIBUTES* attributes,
                          DWORD protect,
                          DWORD maximum_size_high,
                          DWORD maximum_size_low,
                          LPCWSTR name);

// A view of `bytes` bytes (0: to the end of the mapping) from the offset, which must be a
// multiple of the allocation granularity (64 KiB; else ERROR_MAPPED_ALIGNMENT, 1132). Fails with
// null and ERROR_INVALID_HANDLE for a handle that is not a mapping, ERROR_ACCESS_DENIED when
// write access is asked of a read-only mapping, ERROR_INVALID_PARAMETER (87) for a view past the
// mapping's end.
void* MapViewOfFile(HANDLE mapping,
                    DWORD desired_access,
                    DWORD offset_high,
                    DWORD offset_low,
                    SIZE_T bytes);

// FALSE with ERROR_INVALID_ADDRESS (487) for an address that is not the start of a view.
BOOL UnmapViewOfFile(const void* base_address);
