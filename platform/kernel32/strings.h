// Code page conversion (stringapiset.h). CP_UTF8 follows Windows: with length -1 the count
// includes the terminator; a too small buffer gives 0 and ERROR_INSUFFICIENT_BUFFER (122);
// ill-formed input becomes U+FFFD unless MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS asks for 0 and
// ERROR_NO_UNICODE_TRANSLATION (1113). CP_ACP is the Western code page 1252.
#pragma once

#include "platform/win/types.h"

inline constexpr UINT CP_ACP = 0;
inline constexpr UINT CP_UTF8 = 65001;
inline constexpr DWORD MB_ERR_INVALID_CHARS = 0x8;
inline constexpr DWORD WC_ERR_INVALID_CHARS = 0x80;

int MultiByteToWideChar(UINT code_page,
                        DWORD flags,
                        LPCSTR multi_byte,
                        int multi_byte_length,
                        LPWSTR wide,
                        int wide_length);
int WideCharToMultiByte(UINT code_page,
                        DWORD flags,
                        LPCWSTR wide,
                        int wide_length,
                        LPSTR multi_byte,
                        int multi_byte_length,
                        LPCSTR default_char,
                        BOOL* used_default_char);
