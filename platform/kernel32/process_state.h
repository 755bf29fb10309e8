// What the emulated machine knows about the running process: its image, whether it is a 32-bit
// program (a WOW64 process on a 64-bit profile), its current directory and environment, and
// each thread's file-system redirection switch.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/types.h"

namespace glint::platform {

struct ProgramTraits {
  const char* image_name;  // without extension, e.g. "GlintPlayerUpdateService"
  bool is_32bit;           // the services are 32-bit programs
};

// Sets the process up as a program of the emulated machine and calls `wmain` with the
// arguments as UTF-16. Every program of the project starts here.
int RunProgram(int argc, char** argv, const ProgramTraits& traits, int (*wmain)(int, WCHAR**));
// The same set-up without calling a main (unit tests, tools that call the API directly).
void InitializeProcess(const ProgramTraits& traits);

bool Is64BitMachine();
// A 32-bit program on a 64-bit profile.
bool IsWow64();
// True while file-system redirection applies to this thread.
bool RedirectionActiveOnThisThread();
void SetThreadRedirectionDisabled(bool disabled);
bool ThreadRedirectionDisabled();

std::u16string CurrentDirectoryPath();
void SetCurrentDirectoryPath(std::u16string path);
std::u16string ImagePath();
std::string ImageName();

// The process's Windows environment (names compared without case).
std::optional<std::u16string> EnvironmentValue(std::u16string_view name);
void SetEnvironmentValue(std::u16string_view name, std::optional<std::u16string> value);
std::vector<std::pair<std::u16string, std::u16string>> EnvironmentBlock();

// Host variables that carry the Windows environment and current directory to a child process.
inline constexpr const char* kEnvironmentPrefix = "GLINT_ENV_";
inline constexpr const char* kCurrentDirectoryVariable = "GLINT_CWD";

// Resolves a Windows path for a file call of this process: full path, then host path with the
// thread's redirection. Sets the last error on failure.
std::optional<std::filesystem::path> ResolveForFileCall(std::u16string_view path);

// Full path of `path` (GetFullPathNameW's rules) against the current directory.
std::u16string FullPathOf(std::u16string_view path);

}  // namespace glint::platform
