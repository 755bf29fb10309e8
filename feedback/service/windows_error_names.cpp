// The names of the Windows errors that the feedback service's own calls meet (files, folders,
// sockets, the HTTPS client), for its event-log records; an administrator looks a name up where
// a bare number says little.
#include <utility>

#include "feedback/service/event_reports.h"

std::string WindowsErrorName(DWORD error) {
  static constexpr std::pair<DWORD, const char*> kNames[] = {
      {0, "ERROR_SUCCESS"},
      {2, "ERROR_FILE_NOT_FOUND"},
      {3, "ERROR_PATH_NOT_FOUND"},
      {4, "ERROR_TOO_MANY_OPEN_FILES"},
      {5, "ERROR_ACCESS_DENIED"},
      {6, "ERROR_INVALID_HANDLE"},
      {8, "ERROR_NOT_ENOUGH_MEMORY"},
      {14, "ERROR_OUTOFMEMORY"},
      {19, "ERROR_WRITE_PROTECT"},
      {29, "ERROR_WRITE_FAULT"},
      {30, "ERROR_READ_FAULT"},
      {32, "ERROR_SHARING_VIOLATION"},
      {33, "ERROR_LOCK_VIOLATION"},
      {39, "ERROR_HANDLE_DISK_FULL"},
      {80, "ERROR_FILE_EXISTS"},
      {87, "ERROR_INVALID_PARAMETER"},
      {112, "ERROR_DISK_FULL"},
      {123, "ERROR_INVALID_NAME"},
      {145, "ERROR_DIR_NOT_EMPTY"},
      {183, "ERROR_ALREADY_EXISTS"},
      {206, "ERROR_FILENAME_EXCED_RANGE"},
      {1117, "ERROR_IO_DEVICE"},
      {1224, "ERROR_USER_MAPPED_FILE"},
      {1392, "ERROR_FILE_CORRUPT"},
      {1920, "ERROR_CANT_ACCESS_FILE"},
      {4390, "ERROR_NOT_A_REPARSE_POINT"},
      {4393, "ERROR_REPARSE_TAG_INVALID"},
      {4395, "ERROR_REPARSE_POINT_ENCOUNTERED"},
      {10013, "WSAEACCES"},
      {10024, "WSAEMFILE"},
      {10048, "WSAEADDRINUSE"},
      {10049, "WSAEADDRNOTAVAIL"},
      {10055, "WSAENOBUFS"},
      {10093, "WSANOTINITIALISED"},
      {12002, "ERROR_WINHTTP_TIMEOUT"},
      {12007, "ERROR_WINHTTP_NAME_NOT_RESOLVED"},
      {12029, "ERROR_WINHTTP_CANNOT_CONNECT"},
      {12030, "ERROR_WINHTTP_CONNECTION_ERROR"},
      {12175, "ERROR_WINHTTP_SECURE_FAILURE"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == error)
      return name;
  }
  return "(unnamed)";
}
