/*
 * Answers path, current-directory and environment calls by working out a UTF-16 string and copying
 * it into the caller's buffer. CopyOut holds the buffer rule that several calls share;
 * GetModuleFileNameW, ExpandEnvironmentStringsW and GetTempFileNameW copy by rules of their own.
 * The current directory, the environment and the redirection setting are read and changed through
 * glint::platform functions, and nothing is cached here. GetTempFileNameW is the one call that can
 * create a file.
 */
#include "platform/kernel32/paths.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/process_state.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/systime.h"
#include "platform/machine/fault_plan.h"
#include "platform/text.h"

namespace {

using glint::platform::FaultCall;
using glint::platform::FullPathOf;
using glint::platform::MissingError;
using glint::platform::View;

// The common "copy a string out" rule of these calls: the length without terminator on
// success, the size needed with terminator when the buffer is too small.
DWORD CopyOut(const std::u16string& value, LPWSTR buffer, DWORD length) {
  // The terminator needs one more place, hence <=. C:\Windows has 10 characters: a length of 10
  // returns 11 and leaves the buffer alone, a length of 11 copies and returns 10. A result below
  // the length passed in therefore means success.
  if (buffer == nullptr || length <= value.size())
    return static_cast<DWORD>(value.size() + 1);
  std::memcpy(buffer, value.data(), value.size() * sizeof(WCHAR));
  buffer[value.size()] = 0;
  return static_cast<DWORD>(value.size());
}

}  // namespace

DWORD GetFullPathNameW(LPCWSTR name, DWORD length, LPWSTR buffer, LPWSTR* file_part) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (FaultCall("GetFullPathNameW", View(name)))
    return 0;
  std::u16string full = FullPathOf(View(name));
  DWORD result = CopyOut(full, buffer, length);
  // A result equal to the size means the copy took place; otherwise file_part is left alone. For
  // C:\a\b.txt the last backslash is at index 4, so the pointer is buffer + 5; a path ending in a
  // backslash has no file part.
  if (file_part != nullptr && result == full.size()) {
    std::size_t slash = full.rfind(u'\\');
    *file_part =
        (slash == std::u16string::npos || slash + 1 == full.size()) ? nullptr : buffer + slash + 1;
  }
  return result;
}

DWORD GetCurrentDirectoryW(DWORD length, LPWSTR buffer) {
  return CopyOut(glint::platform::CurrentDirectoryPath(), buffer, length);
}

BOOL SetCurrentDirectoryW(LPCWSTR path) {
  if (path == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto host = glint::platform::ResolveForFileCall(View(path));
  if (!host)
    return FALSE;
  struct stat info {};
  if (::stat(host->c_str(), &info) != 0) {
    SetLastError(::stat(host->parent_path().c_str(), &info) == 0 ? ERROR_FILE_NOT_FOUND
                                                                 : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (!S_ISDIR(info.st_mode)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  std::u16string full = FullPathOf(View(path));
  if (full.size() > 3 && full.back() == u'\\')
    full.pop_back();
  glint::platform::SetCurrentDirectoryPath(full);
  return TRUE;
}

DWORD GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD length) {
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);  // DLL modules are not tracked by this emulation
    return 0;
  }
  std::u16string path = glint::platform::ImagePath();
  if (length == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  // Windows truncates and sets ERROR_INSUFFICIENT_BUFFER when the path does not fit.
  if (path.size() >= length) {
    // A path of 20 characters and a length of 20 give 19 characters and the terminator, and return
    // 20. A result equal to the length thus marks a cut path, as a full copy returns less.
    std::memcpy(buffer, path.data(), (length - 1) * sizeof(WCHAR));
    buffer[length - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return length;
  }
  std::memcpy(buffer, path.data(), path.size() * sizeof(WCHAR));
  buffer[path.size()] = 0;
  return static_cast<DWORD>(path.size());
}

UINT GetSystemDirectoryW(LPWSTR buffer, UINT length) {
  if (FaultCall("GetSystemDirectoryW"))
    return 0;
  return CopyOut(u"C:\\Windows\\system32", buffer, length);
}

UINT GetWindowsDirectoryW(LPWSTR buffer, UINT length) {
  return CopyOut(u"C:\\Windows", buffer, length);
}

UINT GetSystemWow64DirectoryW(LPWSTR buffer, UINT length) {
  if (FaultCall("GetSystemWow64DirectoryW"))
    return 0;
  if (!glint::platform::Is64BitMachine()) {
    SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
    return 0;
  }
  return CopyOut(u"C:\\Windows\\SysWOW64", buffer, length);
}

BOOL Wow64DisableWow64FsRedirection(LPVOID* old_value) {
  if (FaultCall("Wow64DisableWow64FsRedirection"))
    return FALSE;
  if (!glint::platform::IsWow64()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  if (old_value == nullptr) {
    SetLastError(ERROR_NOACCESS);
    return FALSE;
  }
  *old_value = reinterpret_cast<LPVOID>(
      static_cast<std::uintptr_t>(glint::platform::ThreadRedirectionDisabled() ? 1 : 0));
  // Must come after the old setting is read. That setting travels as 0 or 1 in the pointer value
  // itself, so calls nest: starting with redirection on, two disables yield 0 then 1, and
  // reverting with 1 then 0 turns it back on only at the last step.
  glint::platform::SetThreadRedirectionDisabled(true);
  return TRUE;
}

BOOL Wow64RevertWow64FsRedirection(LPVOID old_value) {
  if (FaultCall("Wow64RevertWow64FsRedirection"))
    return FALSE;
  if (!glint::platform::IsWow64()) {
    SetLastError(ERROR_INVALID_FUNCTION);
    return FALSE;
  }
  glint::platform::SetThreadRedirectionDisabled(reinterpret_cast<std::uintptr_t>(old_value) != 0);
  return TRUE;
}

DWORD GetTempPathW(DWORD length, LPWSTR buffer) {
  if (FaultCall("GetTempPathW"))
    return 0;
  std::u16string path;
  // An empty variable is passed over like an unset one. The folder found is not checked for
  // existence.
  for (const char16_t* name : {u"TMP", u"TEMP", u"USERPROFILE"}) {
    if (auto value = glint::platform::EnvironmentValue(name); value && !value->empty()) {
      path = *value;
      break;
    }
  }
  if (path.empty())
    path = u"C:\\Windows";
  path = FullPathOf(path);
  if (path.back() != u'\\')
    path += u'\\';
  return CopyOut(path, buffer, length);
}

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  auto value = glint::platform::EnvironmentValue(View(name));
  if (!value) {
    SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  // A variable set to an empty string returns 0 too, but sets no error here, so a caller must
  // clear the last error beforehand to tell it from a missing one.
  return CopyOut(*value, buffer, size);
}

BOOL SetEnvironmentVariableW(LPCWSTR name, LPCWSTR value) {
  if (name == nullptr || *name == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  glint::platform::SetEnvironmentValue(
      View(name), value == nullptr ? std::nullopt : std::optional<std::u16string>(value));
  return TRUE;
}

DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
  std::u16string in(View(source)), out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    std::size_t close = in[i] == u'%' ? in.find(u'%', i + 1) : std::u16string::npos;
    if (close == std::u16string::npos) {
      out.push_back(in[i]);
      continue;
    }
    auto value = glint::platform::EnvironmentValue(in.substr(i + 1, close - i - 1));
    if (value) {
      out += *value;
      i = close;
    } else {
      // Only the opening sign is copied, so the closing one may open the next name: with NO unset
      // and TEMP set to X, %NO%TEMP% gives %NOX.
      out.push_back(in[i]);  // an unknown name stays as written
    }
  }
  // Unlike most calls this one counts the terminator in its result.
  if (destination == nullptr || size < out.size() + 1)
    return static_cast<DWORD>(out.size() + 1);
  std::memcpy(destination, out.data(), out.size() * sizeof(WCHAR));
  destination[out.size()] = 0;
  return static_cast<DWORD>(out.size() + 1);
}

UINT GetTempFileNameW(LPCWSTR path, LPCWSTR prefix, UINT unique, LPWSTR temp_file_name) {
  if (path == nullptr || temp_file_name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (FaultCall("GetTempFileNameW", View(path)))
    return 0;
  std::u16string folder(View(path));
  // After the folder come up to 12 characters: a backslash, 3 of prefix, 4 hex digits and .TMP.
  // With MAX_PATH at 260 the longest folder, 246, gives 258, which leaves room for the terminator.
  if (folder.size() > MAX_PATH - 14) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return 0;
  }
  if (!folder.empty() && folder.back() != u'\\')
    folder += u'\\';
  std::u16string start = folder + std::u16string(View(prefix).substr(0, 3));
  auto name_for = [&](UINT number) {
    static const char16_t kHex[] = u"0123456789ABCDEF";
    std::u16string hex;
    do {
      hex.insert(hex.begin(), kHex[number & 0xF]);
      number >>= 4;
    } while (number != 0);
    return start + hex + u".TMP";
  };
  auto copy_out = [&](const std::u16string& name) {
    std::size_t length = std::min<std::size_t>(name.size(), MAX_PATH - 1);
    std::memcpy(temp_file_name, name.data(), length * sizeof(WCHAR));
    temp_file_name[length] = 0;
  };
  // A number given by the caller only forms a name: no file is created or looked for. 0x12345
  // gives a name with 2345, yet is returned whole.
  if (unique != 0) {
    copy_out(name_for(unique & 0xFFFF));
    return unique;
  }
  UINT number = (GetTickCount() ^ (GetCurrentProcessId() << 4)) & 0xFFFF;
  for (int tries = 0; tries < 0x10000; ++tries, number = (number + 1) & 0xFFFF) {
    // 0 is skipped because a return of 0 means failure.
    if (number == 0)
      continue;
    std::u16string name = name_for(number);
    // CREATE_NEW checks and creates in one step, so two callers cannot both take the same name.
    // The empty file stays behind to reserve it.
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      CloseHandle(file);
      copy_out(name);
      return number;
    }
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS &&
        error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) {
      return 0;  // the folder is missing or unusable: its error stays as the last error
    }
  }
  SetLastError(ERROR_FILE_EXISTS);
  return 0;
}
