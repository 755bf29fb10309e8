/*
 * Converts between UTF-8 and UTF-16 by calling the system twice, first to measure and then to fill
 * a string of that size, and writes unsigned numbers as decimal text.
 */
#include "common/wide_text.h"

#include "common/api_text.h"
#include "platform/windows.h"

std::u16string Utf8ToWide(std::string_view utf8) {
  if (utf8.empty())
    return {};
  int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::u16string wide(static_cast<std::size_t>(length), u'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), ApiBuffer(wide),
                        length);
  }
  return wide;
}

bool WideToUtf8(std::u16string_view wide, std::string& utf8) {
  utf8.clear();
  // The system call treats a zero length as an error, so without this exit empty text would count
  // as a failed conversion.
  if (wide.empty())
    return true;
  int length = WideCharToMultiByte(CP_UTF8, 0, ApiChars(wide), static_cast<int>(wide.size()),
                                   nullptr, 0, nullptr, nullptr);
  if (length <= 0)
    return false;
  utf8.resize(static_cast<std::size_t>(length));
  return WideCharToMultiByte(CP_UTF8, 0, ApiChars(wide), static_cast<int>(wide.size()), utf8.data(),
                             length, nullptr, nullptr) == length;
}

std::string WideToUtf8(std::u16string_view wide) {
  std::string utf8;
  (void)WideToUtf8(wide, utf8);
  return utf8;
}

std::u16string WideNumber(std::uint64_t value) {
  std::u16string digits;
  // The body runs once even for 0, giving "0"; 42 yields 2, then 4 in front of it.
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + value % 10));
    value /= 10;
  } while (value > 0);
  return digits;
}
