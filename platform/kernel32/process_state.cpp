/*
 * Keeps what the emulated Win32 calls need to know about the running process in one record, filled
 * on first use and guarded by one mutex. RunProgram checks the machine folder, loads the record
 * through InitializeProcess and then passes control to the program's main. Accessors of the record
 * lock it and return copies, so no reference to shared state leaves the lock. File calls enter at
 * ResolveForFileCall, which joins FullPathOf, the current directory and the thread's redirection
 * switch into a host path. The mutex is not recursive: code that holds it must not call another
 * accessor here.
 */
#include "platform/kernel32/process_state.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/kernel32/error.h"
#include "platform/kernel32/held_folders.h"
#include "platform/kernel32/process.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/machine/path_map.h"
#include "platform/machine/profile_check.h"
#include "platform/text.h"

extern char** environ;

namespace glint::platform {
namespace {

struct ProcessState {
  std::mutex mutex;
  bool initialized = false;
  // Until InitializeProcess stores real traits the process counts as not 32-bit, so IsWow64 gives
  // false.
  ProgramTraits traits{"", false};
  std::u16string current_directory;
  std::u16string image_path;
  std::vector<std::pair<std::u16string, std::u16string>> environment;
};

// Allocated once and not freed, so detached threads and static destructors can still use it while
// the process exits.
ProcessState& State() {
  static ProcessState* state = new ProcessState();
  return *state;
}

// Needs no lock because each thread has its own copy. A new thread starts with false, whatever its
// creator had set.
thread_local bool t_redirection_disabled = false;

// What a LocalSystem process finds in its environment when nothing was handed down.
std::vector<std::pair<std::u16string, std::u16string>> DefaultEnvironment() {
  return {{u"ComSpec", u"C:\\Windows\\system32\\cmd.exe"},
          {u"PATH", u"C:\\Windows\\system32;C:\\Windows"},
          {u"SystemDrive", u"C:"},
          {u"SystemRoot", u"C:\\Windows"},
          {u"TEMP", u"C:\\Windows\\TEMP"},
          {u"TMP", u"C:\\Windows\\TEMP"},
          {u"USERNAME", u"SYSTEM"},
          {u"USERPROFILE", u"C:\\Windows\\system32\\config\\systemprofile"},
          {u"windir", u"C:\\Windows"}};
}

// Only the first '=' separates name from value: GLINT_ENV_OPTS=a=b gives the name OPTS and the
// value a=b. Host variables without the prefix stay invisible to the program.
std::vector<std::pair<std::u16string, std::u16string>> InheritedEnvironment() {
  std::vector<std::pair<std::u16string, std::u16string>> result;
  std::string prefix = kEnvironmentPrefix;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.rfind(prefix, 0) != 0)
      continue;
    std::size_t eq = text.find('=');
    if (eq == std::string_view::npos)
      continue;
    result.emplace_back(ToUtf16(text.substr(prefix.size(), eq - prefix.size())),
                        ToUtf16(text.substr(eq + 1)));
  }
  return result;
}

// The caller must hold state.mutex. The traits are not touched here, since they can only come from
// InitializeProcess.
void EnsureInitialized(ProcessState& state) {
  if (state.initialized)
    return;
  state.initialized = true;
  const char* cwd = std::getenv(kCurrentDirectoryVariable);
  if (cwd != nullptr && *cwd != '\0') {
    state.current_directory = ToUtf16(cwd);
  } else {
    // The error_code overload keeps a deleted or unreadable host directory from throwing;
    // MapFromHost then receives an empty path.
    std::error_code ignored;
    state.current_directory = machine::MapFromHost(std::filesystem::current_path(ignored));
  }
  std::error_code ignored;
  state.image_path = machine::MapFromHost(std::filesystem::read_symlink("/proc/self/exe", ignored));
  state.environment = InheritedEnvironment();
  // The defaults replace an empty set and are not merged: a single variable handed down is enough
  // to suppress them all.
  if (state.environment.empty())
    state.environment = DefaultEnvironment();
}

}  // namespace

// Clearing the flag forces a fresh load, so a repeated call discards earlier changes to the
// current directory and environment. Only the pointer in image_name is copied; the string it
// points to must outlive the process's use of it.
void InitializeProcess(const ProgramTraits& traits) {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  state.initialized = false;
  state.traits = traits;
  EnsureInitialized(state);
  machine::SetFaultProcessName(traits.image_name);
}

int RunProgram(int argc, char** argv, const ProgramTraits& traits, int (*wmain)(int, WCHAR**)) {
  // A program never runs on a folder that is not a machine, nor on a damaged profile: it would
  // build half a machine there, or run on default settings instead of the ones set up for it.
  std::string problem = machine::StartupProblem();
  if (!problem.empty()) {
    std::fprintf(stderr, "%s: %s\n", traits.image_name, problem.c_str());
    return 2;
  }
  InitializeProcess(traits);
  std::vector<std::u16string> wide_args;
  for (int i = 0; i < argc; ++i)
    wide_args.push_back(ToUtf16(argv[i]));
  // Started from a host shell, the program was named by a host path; a Windows program sees
  // the path it was started by as a Windows path (Z:\... or the drive that holds it).
  if (argc > 0 && std::string_view(argv[0]).find('/') != std::string_view::npos) {
    std::error_code ignored;
    wide_args[0] = machine::MapFromHost(std::filesystem::absolute(argv[0], ignored));
  }
  // The pointers lead into the strings of wide_args, so they are collected only after the last
  // change to that vector. The closing null follows the argv convention and is not counted in
  // argc.
  std::vector<WCHAR*> pointers;
  for (auto& arg : wide_args)
    pointers.push_back(arg.data());
  pointers.push_back(nullptr);
  int exit_code = wmain(argc, pointers.data());
  // A host keeps only the low eight bits of an exit status; the whole 32-bit Windows exit code
  // (1001, -1) goes where the starting process asked for it.
  RecordExitCode(exit_code);
  return exit_code;
}

bool Is64BitMachine() {
  std::string arch = machine::ProfileString("windows", "architecture", "AMD64");
  return !EqualsIgnoreCase(arch, "x86");
}

// The lock covers only the read of the trait and is released before the profile is consulted.
bool IsWow64() {
  ProcessState& state = State();
  bool is_32bit;
  {
    std::lock_guard lock(state.mutex);
    is_32bit = state.traits.is_32bit;
  }
  return is_32bit && Is64BitMachine();
}

bool RedirectionActiveOnThisThread() {
  return IsWow64() && !t_redirection_disabled;
}

void SetThreadRedirectionDisabled(bool disabled) {
  t_redirection_disabled = disabled;
}

bool ThreadRedirectionDisabled() {
  return t_redirection_disabled;
}

std::u16string CurrentDirectoryPath() {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  return state.current_directory;
}

// The path is stored as given. It should be a full path, because FullPathOf takes the current
// drive from its first two characters and appends relative names to the rest.
void SetCurrentDirectoryPath(std::u16string path) {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  state.current_directory = std::move(path);
}

std::u16string ImagePath() {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  return state.image_path;
}

std::string ImageName() {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  return state.traits.image_name;
}

// The first match wins if inherited names differ only in case. A variable set to an empty string
// still returns a value; nullopt means there is no such variable.
std::optional<std::u16string> EnvironmentValue(std::u16string_view name) {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  for (const auto& [key, value] : state.environment) {
    if (EqualsIgnoreCase(key, name))
      return value;
  }
  return std::nullopt;
}

// Erasing first removes every spelling of the name, so setting Path also replaces PATH. Without a
// value the call just deletes, and a name that is not there is no error.
void SetEnvironmentValue(std::u16string_view name, std::optional<std::u16string> value) {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  auto& env = state.environment;
  std::erase_if(env, [&](const auto& entry) { return EqualsIgnoreCase(entry.first, name); });
  if (value)
    env.emplace_back(std::u16string(name), std::move(*value));
}

std::vector<std::pair<std::u16string, std::u16string>> EnvironmentBlock() {
  ProcessState& state = State();
  std::lock_guard lock(state.mutex);
  EnsureInitialized(state);
  return state.environment;
}

// Works on text alone and does not look at the disk. The input is first made into an absolute
// base, then its components are resolved one by one. With the current directory C:\Windows,
// "..\a.\b" becomes the base C:\Windows\..\a.\b and ends as C:\a\b.
std::u16string FullPathOf(std::u16string_view path) {
  std::u16string input(path);
  for (auto& c : input) {
    if (c == u'/')
      c = u'\\';
  }
  std::u16string base;
  std::u16string cwd = CurrentDirectoryPath();
  if (input.size() >= 2 && input[1] == u':') {
    if (input.size() >= 3 && input[2] == u'\\') {
      base = input;  // absolute
    } else {
      // Drive-relative ("C:foo"): relative to the current directory when it is on that drive.
      std::u16string rest = input.substr(2);
      // With the current directory C:\Windows, "c:foo" gives C:\Windows\foo, while "D:foo" gives
      // D:\foo because no directory is remembered for other drives.
      if (!cwd.empty() && FoldCase(cwd[0]) == FoldCase(input[0]))
        base = cwd + u"\\" + rest;
      else
        base = input.substr(0, 2) + u"\\" + rest;
    }
  } else if (!input.empty() && input[0] == u'\\') {
    base = cwd.substr(0, 2) + input;  // rooted on the current drive
  } else {
    base = cwd + u"\\" + input;
  }
  std::vector<std::u16string> parts = machine::SplitWindowsPath(base);
  std::vector<std::u16string> resolved;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::u16string part = parts[i];
    if (i == 0) {
      // The first component is the drive. It skips the dot handling below, and its letter is made
      // upper case so that c:\x and C:\x give the same text.
      part[0] = static_cast<char16_t>(part[0] >= u'a' && part[0] <= u'z' ? part[0] - 32 : part[0]);
      resolved.push_back(part);
      continue;
    }
    if (part == u".")
      continue;
    if (part == u"..") {
      // The drive entry is not popped, so surplus ".." components stop at the root: C:\..\..\a
      // gives C:\a.
      if (resolved.size() > 1)
        resolved.pop_back();
      continue;
    }
    // Trailing dots and spaces of a component are dropped, as Windows does.
    while (!part.empty() && (part.back() == u'.' || part.back() == u' '))
      part.pop_back();
    if (!part.empty())
      resolved.push_back(part);
  }
  std::u16string out = resolved.empty() ? u"C:" : resolved[0];
  for (std::size_t i = 1; i < resolved.size(); ++i)
    out += u"\\" + resolved[i];
  // A bare drive needs its backslash to mean the root. Otherwise both base and input must end in
  // one: for "C:" the base ends in a backslash that was only added above, and the result must stay
  // C:\Windows.
  if (resolved.size() <= 1)
    out += u"\\";
  else if (!base.empty() && base.back() == u'\\' && input.size() > 0 && input.back() == u'\\')
    out += u"\\";  // a trailing separator stays, as in "C:\dir\"
  return out;
}

// The held-folder lookup comes first, and when it applies its answer is final, even a failure;
// MapToHost is tried only for other paths. An empty path is refused up front, since FullPathOf
// would turn it into the current directory.
std::optional<std::filesystem::path> ResolveForFileCall(std::u16string_view path) {
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return std::nullopt;
  }
  DWORD error = ERROR_SUCCESS;
  std::u16string full = FullPathOf(path);
  HeldResolution held = ResolveBelowHeldFolder(full, RedirectionActiveOnThisThread());
  if (held.applies) {
    if (!held.host)
      SetLastError(held.error);
    return held.host;
  }
  auto host = machine::MapToHost(full, RedirectionActiveOnThisThread(), error);
  if (!host)
    SetLastError(error);
  return host;
}

}  // namespace glint::platform
