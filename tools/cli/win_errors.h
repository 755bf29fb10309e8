// Windows error numbers in words: the symbolic name and a short meaning of the Win32 errors and
// HRESULTs that the emulated platform and the programs report. Every tool's message and the
// log viewer use this one table, so an error reads the same everywhere.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace glint::tools::cli {

struct WinError {
  std::string_view name;     // "ERROR_REGISTRY_CORRUPT"
  std::string_view meaning;  // "the registry is damaged"
};

// The entry of a Win32 error (0..65535) or an HRESULT (given either as its unsigned 32-bit value
// or as the negative number a signed log field shows). An HRESULT that wraps a Win32 error
// (0x8007xxxx) is found through that error.
std::optional<WinError> LookupError(long long code);

// "error 1015 ERROR_REGISTRY_CORRUPT (the registry is damaged)"; an HRESULT shows in hex; an
// unknown number as "error N".
std::string DescribeError(long long code);

}  // namespace glint::tools::cli
