// The meanings of the install-log codes and of the Win32 errors that follow them.
#pragma once

#include <string>

namespace glint::logview {

// The meaning of an install-log code in words, or empty for an unknown code.
std::string CodeMeaning(int code);
// The symbolic name of a Win32 error (or HRESULT) that the log writes after a code, or empty.
std::string ErrorName(long long error);

}  // namespace glint::logview
