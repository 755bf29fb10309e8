/*
 * Converts text between UTF-16 and either UTF-8 or code page 1252. Both public calls take the same
 * path: check the arguments, turn the length into a view, convert into a temporary string, then
 * report the size or copy. Since the whole result exists before the size check, a buffer that is
 * too small is left untouched. Sizes count char16_t units in one direction and bytes in the other.
 */
#include "platform/kernel32/strings.h"

#include <cstring>
#include <string>

#include "platform/kernel32/error.h"
#include "platform/text.h"

namespace {

// Code page 1252 bytes 0x80..0x9F; the rest of the page equals Latin-1.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Only 0x80 to 0x9F need the table: byte 0x80 becomes U+20AC, while 0xE9 passes through as U+00E9.
// No byte fails.
std::u16string FromCp1252(std::string_view bytes) {
  std::u16string out;
  for (unsigned char b : bytes)
    out.push_back(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : static_cast<char16_t>(b));
  return out;
}

std::string ToCp1252(std::u16string_view text, bool& used_default) {
  std::string out;
  for (char16_t c : text) {
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    int found = -1;
    for (int k = 0; k < 32; ++k) {
      if (kCp1252High[k] == c)
        found = k;
    }
    if (found < 0) {
      used_default = true;
      out.push_back('?');
    } else {
      out.push_back(static_cast<char>(0x80 + found));
    }
  }
  return out;
}

bool SupportedCodePage(UINT code_page) {
  return code_page == CP_UTF8 || code_page == CP_ACP || code_page == 1252;
}

}  // namespace

int MultiByteToWideChar(UINT code_page,
                        DWORD flags,
                        LPCSTR multi_byte,
                        int multi_byte_length,
                        LPWSTR wide,
                        int wide_length) {
  if (!SupportedCodePage(code_page) || multi_byte == nullptr || multi_byte_length == 0 ||
      multi_byte_length < -1 || wide_length < 0 || (wide == nullptr && wide_length != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is part of the input, so it is converted and counted: "ab" needs 3.
  // With an explicit length nothing is added, and the output has a terminator only if the input
  // included one.
  std::string_view input(multi_byte, multi_byte_length == -1
                                         ? std::strlen(multi_byte) + 1
                                         : static_cast<std::size_t>(multi_byte_length));
  std::u16string converted;
  if (code_page == CP_UTF8) {
    if ((flags & MB_ERR_INVALID_CHARS) != 0) {
      if (!glint::platform::ToUtf16Strict(input, converted)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    } else {
      converted = glint::platform::ToUtf16(input);
    }
  } else {
    converted = FromCp1252(input);
  }
  int needed = static_cast<int>(converted.size());
  // A length of zero is the size query, and wide may then be null. It must come before the buffer
  // check, which would otherwise reject it.
  if (wide_length == 0)
    return needed;
  if (wide_length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(wide, converted.data(), converted.size() * sizeof(char16_t));
  return needed;
}

int WideCharToMultiByte(UINT code_page,
                        DWORD flags,
                        LPCWSTR wide,
                        int wide_length,
                        LPSTR multi_byte,
                        int multi_byte_length,
                        LPCSTR default_char,
                        BOOL* used_default_char) {
  // UTF-8 can encode every character, so both default-character arguments must be null for it, as
  // on Windows.
  if (!SupportedCodePage(code_page) || wide == nullptr || wide_length == 0 || wide_length < -1 ||
      multi_byte_length < 0 || (multi_byte == nullptr && multi_byte_length != 0) ||
      (code_page == CP_UTF8 && (default_char != nullptr || used_default_char != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t length = 0;
  if (wide_length == -1) {
    while (wide[length] != 0)
      ++length;
    ++length;
  } else {
    length = static_cast<std::size_t>(wide_length);
  }
  std::u16string_view input(wide, length);
  std::string converted;
  if (code_page == CP_UTF8) {
    if ((flags & WC_ERR_INVALID_CHARS) != 0) {
      if (!glint::platform::ToUtf8Strict(input, converted)) {
        SetLastError(ERROR_NO_UNICODE_TRANSLATION);
        return 0;
      }
    } else {
      converted = glint::platform::ToUtf8(input);
    }
  } else {
    bool used = false;
    converted = ToCp1252(input, used);
    // Written before the size checks, so a size query or a call with too small a buffer reports it
    // too.
    if (used_default_char != nullptr)
      *used_default_char = used ? TRUE : FALSE;
  }
  int needed = static_cast<int>(converted.size());
  if (multi_byte_length == 0)
    return needed;
  if (multi_byte_length < needed) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(multi_byte, converted.data(), converted.size());
  return needed;
}
