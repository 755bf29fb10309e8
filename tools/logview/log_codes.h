// The meanings of the install-log codes. The Win32 errors that follow them are named by the
// tools' shared error table (tools/cli/win_errors.h).
#pragma once

#include <string>

namespace glint::logview {

// The meaning of an install-log code in words, or empty for an unknown code.
std::string CodeMeaning(int code);

}  // namespace glint::logview
