// Text at the Windows API boundary. The programs keep UTF-16 text in std::u16string and write
// literals as u"..."; the API's WCHAR is char16_t on the emulated machine and wchar_t on Windows,
// both 16-bit UTF-16 code units, so these conversions only change the pointer type and cost
// nothing. Every wide string handed to an API call, and every wide buffer read back from one,
// goes through them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/windows.h"

static_assert(sizeof(WCHAR) == sizeof(char16_t), "WCHAR must be a UTF-16 code unit");

// A NUL-terminated wide string for an API argument.
inline LPCWSTR ApiText(const std::u16string& text) {
  return reinterpret_cast<LPCWSTR>(text.c_str());
}
inline LPCWSTR ApiText(const char16_t* text) {
  return reinterpret_cast<LPCWSTR>(text);
}
// The code units of a view, for an API call that takes a pointer and a count (the view need not
// be NUL-terminated).
inline const WCHAR* ApiChars(std::u16string_view text) {
  return reinterpret_cast<const WCHAR*>(text.data());
}
// A writable wide buffer for an API call that fills it.
inline LPWSTR ApiBuffer(char16_t* buffer) {
  return reinterpret_cast<LPWSTR>(buffer);
}
inline LPWSTR ApiBuffer(std::u16string& buffer) {
  return reinterpret_cast<LPWSTR>(buffer.data());
}
// Text that an API call returned: NUL-terminated, or a given count of code units.
inline std::u16string FromApi(const WCHAR* text) {
  return text == nullptr ? std::u16string()
                         : std::u16string(reinterpret_cast<const char16_t*>(text));
}
inline std::u16string FromApi(const WCHAR* text, std::size_t count) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), count);
}
