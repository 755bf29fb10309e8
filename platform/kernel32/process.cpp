/*
 * Starts, watches and ends host processes on behalf of the Windows process calls. CreateProcessW
 * turns its arguments into a HostLaunch, and LaunchHostProcess forks, execs and learns over a pipe
 * whether the exec worked. The resulting ProcessObject sits behind the returned handles, and the
 * later calls look it up there. It asks the host for the end of the process and caches the answer,
 * so its state is read and changed under the mutex of GetWaitState. Exit codes travel back through
 * a small file named in the child's environment: RecordExitCode writes it in the child and
 * ExitCodeFrom reads it in the starter.
 */
#include "platform/kernel32/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/process_state.h"
#include "platform/kernel32/sync.h"
#include "platform/kernel32/wait_internal.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

extern char** environ;

namespace glint::platform {
namespace {

// The full exit code of a child: a host exit status holds only 8 bits, while Windows programs
// return 32-bit codes (1001, -1). A program that knows this variable writes its code there.
constexpr const char* kExitCodeFileVariable = "GLINT_EXIT_CODE_FILE";

// The waitable state behind a process handle. It moves once, from running to finished, and the
// exit code is fixed at that moment.
class ProcessObject : public KernelObject {
 public:
  ProcessObject(HostProcessId id, bool is_child, std::filesystem::path exit_file)
      : id_(id), is_child_(is_child), exit_file_(std::move(exit_file)) {}
  ~ProcessObject() override {
    std::error_code ignored;
    // The file goes only after the end was seen; until then the program may still have its code to
    // write there.
    if (!exit_file_.empty() && finished_)
      std::filesystem::remove(exit_file_, ignored);
  }
  bool IsWaitable() const override { return true; }
  // The state turns when the host process ends, not through a call made here, so IsSignaled has to
  // ask the host.
  bool ChangesElsewhere() const override { return true; }
  // Called under the wait lock.
  bool IsSignaled() override {
    // The answer is kept because waitpid yields a child's status only once, and after that the
    // host may give the pid to another process.
    if (finished_)
      return true;
    if (is_child_) {
      int status = 0;
      pid_t done = ::waitpid(id_.pid, &status, WNOHANG);
      // ECHILD means the child was already reaped elsewhere: it has ended, but its status is lost,
      // so ExitCodeFrom is told not to use it.
      if (done == id_.pid || (done < 0 && errno == ECHILD)) {
        finished_ = true;
        exit_code_ = ExitCodeFrom(status, done == id_.pid);
      }
    } else if (!HostProcessAlive(id_)) {
      finished_ = true;
      // The exit status of a process that is not a child cannot be had from the host, so only a
      // code given to Terminate is known; otherwise 0 is reported.
      exit_code_ = terminated_code_.value_or(0);
    }
    return finished_;
  }
  DWORD ExitCode() { return IsSignaled() ? exit_code_ : STILL_ACTIVE; }
  void Terminate(UINT code) {
    // Only notes the code and sends the signal; finished_ stays false until a later IsSignaled
    // sees the end. The caller checks IsSignaled first under the same lock, so a child's pid is
    // still unreaped and cannot belong to another process.
    terminated_code_ = code;
    ::kill(id_.pid, SIGKILL);
  }
  const HostProcessId& id() const { return id_; }

 private:
  DWORD ExitCodeFrom(int status, bool have_status) {
    // Sources in order of precedence: the code passed to Terminate, the file the program wrote,
    // then the host status. A killed process would otherwise show up as aborted by a signal.
    if (terminated_code_)
      return *terminated_code_;
    std::string text;
    // The text is a signed decimal, and the cast restores the 32 bits: "-1" gives 0xFFFFFFFF and
    // "1001" gives 1001, where the host status alone would give 1001 & 0xFF = 233.
    if (!exit_file_.empty() && machine::ReadHostFile(exit_file_, text) && !text.empty())
      return static_cast<DWORD>(std::strtoll(text.c_str(), nullptr, 10));
    if (!have_status)
      return 0;
    if (WIFEXITED(status)) {
      // -1 comes back as 255: widen the byte as a signed value, the usual case of a negative code.
      int code = WEXITSTATUS(status);
      return code == 255 ? 0xFFFFFFFFu : static_cast<DWORD>(code);
    }
    // The process did not exit by itself but was ended by a signal that did not come from
    // Terminate.
    return ERROR_PROCESS_ABORTED;
  }

  HostProcessId id_;
  bool is_child_;
  std::filesystem::path exit_file_;
  bool finished_ = false;
  DWORD exit_code_ = STILL_ACTIVE;
  std::optional<DWORD> terminated_code_;
};

// Together with the pid of the starter this names the exit file, so two launches by one process do
// not share a file.
std::atomic<unsigned> g_exit_file_counter{0};
// Thread ids handed out by CreateProcessW are made up here, in steps of 4 (0x4000, 0x4004, ...);
// they are not host thread ids.
std::atomic<DWORD> g_next_thread_id{0x4000};

bool IsHostVariableOfMachine(std::string_view entry) {
  // Prefixes ending in "=" match one variable exactly, the others a whole family of names.
  static constexpr const char* kPrefixes[] = {
      "GLINT_ENV_", "GLINT_CWD=", "GLINT_MACHINE=", "GLINT_SERVICE_", "GLINT_EXIT_CODE_FILE="};
  for (const char* prefix : kPrefixes) {
    if (entry.rfind(prefix, 0) == 0)
      return true;
  }
  return false;
}

// Builds the child's host environment: the starter's own variables without those of the machine,
// then fresh ones from the launch. Without the filter a child would see stale duplicates, and a
// grandchild could inherit its parent's exit file and write its code there.
std::vector<std::string> HostEnvironment(const HostLaunch& launch) {
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (!IsHostVariableOfMachine(*entry))
      result.emplace_back(*entry);
  }
  for (const auto& [name, value] : launch.environment)
    result.push_back(std::string(kEnvironmentPrefix) + ToUtf8(name) + "=" + ToUtf8(value));
  result.push_back(std::string(kCurrentDirectoryVariable) + "=" + ToUtf8(launch.current_directory));
  result.push_back(std::string(machine::kMachineEnvironmentVariable) + "=" +
                   machine::Root().string());
  for (const auto& [name, value] : launch.extra_host_variables)
    result.push_back(name + "=" + value);
  return result;
}

// Maps what ExecChild reports. A failed chdir arrives as ENOTDIR whatever its cause, and codes not
// listed count as access denied.
DWORD ErrorFromErrno(int error) {
  switch (error) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case ENOEXEC:
    case ELIBBAD:
      return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_ACCESS_DENIED;
  }
}

// Copies what arrives on `in_fd` into `output` until every writer has closed it, keeping the
// file under `limit` bytes: a file that would grow past it becomes `rotated` (replacing an older
// one) and a new file begins. Runs in a child after fork: only async-signal-safe calls.
[[noreturn]] void DrainOutput(int in_fd, const char* output, const char* rotated, off_t limit) {
  ::dup2(in_fd, 0);
  ::close_range(1, ~0U, 0);
  ::setsid();
  // By now everything but the pipe on descriptor 0 is closed. That includes this process's copy of
  // the pipe's write end, which would keep read from ever reporting the end, and the launch report
  // pipe, on which the starter waits for end of file.
  int out = ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0644);
  struct stat info {};
  // Appending continues an existing file, so its present size counts towards the limit.
  off_t size = out >= 0 && ::fstat(out, &info) == 0 ? info.st_size : 0;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    // With a limit of 10000, a size of 8192 and 4096 new bytes, 12288 is too much, so the file is
    // rotated and the new one starts with 4096. An empty file is not rotated, so a chunk larger
    // than the limit is still written whole.
    if (size > 0 && size + n > limit) {
      ::close(out);
      ::rename(output, rotated);
      // O_TRUNC matters when the rename failed: the old file is then emptied in place and the size
      // count of 0 stays true.
      out = ::open(output, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
      size = 0;
    }
    // A write may take only part of the chunk. If the file cannot be opened or written, the rest
    // of the chunk is dropped but reading goes on, so the program does not block on a full pipe.
    for (ssize_t done = 0; out >= 0 && done < n;) {
      ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w <= 0)
        break;
      done += w;
    }
    size += n;
  }
  ::_exit(0);
}

// The write end of a pipe that a drain process (DrainOutput) empties into `output`; -1 when
// none could be made.
int StartOutputDrain(const char* output, const char* rotated, off_t limit) {
  int fds[2];
  // A result of -1 is not fatal to the launch: ExecChild then opens the output file directly, and
  // no size limit applies.
  if (::pipe(fds) != 0)
    return -1;
  pid_t drain = ::fork();
  if (drain == 0)
    DrainOutput(fds[0], output, rotated, limit);
  ::close(fds[0]);
  if (drain < 0) {
    ::close(fds[1]);
    return -1;
  }
  return fds[1];
}

// Runs in the child after fork: only async-signal-safe calls. Standard output and error go to
// `output_fd` when it is open, else to the file `output`, else nowhere (/dev/null).
[[noreturn]] void ExecChild(int report_fd,
                            const char* program,
                            char* const* argv,
                            char* const* envp,
                            const char* directory,
                            const char* output,
                            int output_fd) {
  ::setsid();
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0)
    ::dup2(null_fd, 0);
  // Output is attached before the report pipe moves to descriptor 3, because 3 may be the very
  // descriptor that output_fd or the opened file uses.
  int out_fd = output_fd >= 0      ? output_fd
               : output != nullptr ? ::open(output, O_WRONLY | O_CREAT | O_APPEND, 0644)
                                   : null_fd;
  if (out_fd >= 0) {
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
  }
  // Parking the report pipe at 3 lets one close_range from 4 upwards drop everything else. dup2
  // clears the close-on-exec flag, so it is set again afterwards; the starter reads the closing of
  // this pipe as a successful exec.
  if (report_fd != 3) {
    ::dup2(report_fd, 3);
    report_fd = 3;
  }
  ::fcntl(report_fd, F_SETFD, FD_CLOEXEC);
  ::close_range(4, ~0U, 0);  // no handle is inherited
  // The pid is sent first because for a daemon this is a grandchild, whose pid the starter cannot
  // learn from its own fork.
  pid_t self = ::getpid();
  (void)!::write(report_fd, &self, sizeof(self));
  int error = 0;
  if (::chdir(directory) != 0) {
    error = ENOTDIR;
  } else {
    ::execve(program, argv, envp);
    // Reached only when execve failed, since on success it does not return. The errno that follows
    // the pid is what marks the launch as failed.
    error = errno;
  }
  (void)!::write(report_fd, &error, sizeof(error));
  ::_exit(127);
}

// True only when all `size` bytes arrived; end of file or an error before that gives false, even
// after a partial read.
bool ReadAll(int fd, void* buffer, std::size_t size) {
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::vector<std::u16string> SplitCommandLine(std::u16string_view line) {
  std::vector<std::u16string> args;
  std::size_t i = 0;
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t'; };
  // argv[0]: no backslash rules.
  std::u16string first;
  // The first argument is pushed even for an empty line, so the result has at least one element
  // and callers may read element 0. Text right after the closing quote starts the next argument:
  // "a"b gives a and b.
  if (i < line.size() && line[i] == u'"') {
    ++i;
    while (i < line.size() && line[i] != u'"')
      first += line[i++];
    if (i < line.size())
      ++i;
  } else {
    while (i < line.size() && !blank(line[i]))
      first += line[i++];
  }
  args.push_back(first);
  while (true) {
    while (i < line.size() && blank(line[i]))
      ++i;
    if (i >= line.size())
      break;
    std::u16string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || !blank(line[i]))) {
      std::size_t slashes = 0;
      while (i < line.size() && line[i] == u'\\') {
        ++slashes;
        ++i;
      }
      if (i < line.size() && line[i] == u'"') {
        arg.append(slashes / 2, u'\\');
        if (slashes % 2 == 1) {
          arg += u'"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
          arg += u'"';  // "" inside quotes: a literal quote, still quoted
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, u'\\');
        // The blank test is repeated because the backslashes may have ended right before an
        // unquoted blank, which must end the argument and not join it.
        if (i < line.size() && (quoted || !blank(line[i])))
          arg += line[i++];
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::uint64_t HostProcessStartTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or parentheses, so fields
  // are counted from the last ")". A process that does not exist leaves the text empty and ends
  // here with 0.
  std::size_t close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int index = 3; fields >> field; ++index) {
    // A zombie or dead process still has an entry, but counts as ended and gives 0 like a missing
    // one.
    if (index == 3 && (field == "Z" || field == "X"))
      return 0;
    if (index == 22)
      return std::strtoull(field.c_str(), nullptr, 10);
  }
  return 0;
}

bool HostProcessAlive(const HostProcessId& id) {
  if (id.pid <= 0)
    return false;
  std::uint64_t ticks = HostProcessStartTicks(id.pid);
  // A start time of 0 in the id means it is unknown; then a live process with that pid is enough.
  // Otherwise a different start time shows that the pid was reused.
  return ticks != 0 && (id.start_ticks == 0 || ticks == id.start_ticks);
}

bool PrepareProgramFile(const std::filesystem::path& program, DWORD& error) {
  struct stat info {};
  if (::stat(program.c_str(), &info) != 0) {
    struct stat parent {};
    // The host reports a missing file and a missing folder alike, so the parent is looked at to
    // tell error 2 from error 3.
    bool folder = ::stat(program.parent_path().c_str(), &parent) == 0 && S_ISDIR(parent.st_mode);
    error = folder ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
    return false;
  }
  if (S_ISDIR(info.st_mode)) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  char magic[4] = {};
  std::ifstream in(program, std::ios::binary);
  in.read(magic, sizeof(magic));
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7f
  // escape.
  bool elf = in.gcount() == 4 && std::memcmp(magic,
                                             "\x7f"
                                             "ELF",
                                             4) == 0;
  bool script = in.gcount() >= 2 && magic[0] == '#' && magic[1] == '!';
  if (!elf && !script) {
    error = ERROR_BAD_EXE_FORMAT;  // Windows: "not a valid Win32 application"
    return false;
  }
  // Windows has no execute bit: a program written by a program (an installer) runs as it is.
  if ((info.st_mode & S_IXUSR) == 0 && ::chmod(program.c_str(), info.st_mode | S_IXUSR) != 0) {
    error = ERROR_ACCESS_DENIED;
    return false;
  }
  return true;
}

std::optional<HostProcessId> LaunchHostProcess(const HostLaunch& launch, DWORD& error) {
  std::vector<std::string> args;
  for (const auto& arg : launch.arguments)
    args.push_back(ToUtf8(arg));
  std::vector<std::string> env = HostEnvironment(launch);
  // All strings and pointer arrays are built before the fork, as the child may not allocate there.
  // The pointers refer into args and env, so neither vector may change from here on.
  std::vector<char*> argv, envp;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = launch.program.string();
  std::string directory = launch.host_directory.string();
  std::string output = launch.output_file ? launch.output_file->string() : std::string();
  std::string rotated = output + ".1";
  int fds[2];
  // Close-on-exec keeps the write end out of a program that another thread may start at the same
  // time; a stray copy would hold the pipe open and leave the reads below waiting.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Started here, the drain is reparented away from the starter too, and it outlives the
    // program only until the program's output is all written.
    int drain = output.empty() || launch.output_limit == 0
                    ? -1
                    : StartOutputDrain(output.c_str(), rotated.c_str(),
                                       static_cast<off_t>(launch.output_limit));
    if (launch.daemon && ::fork() != 0)
      ::_exit(0);  // the intermediate process: the service is reparented away from the starter
    ExecChild(fds[1], program.c_str(), argv.data(), envp.data(), directory.c_str(),
              output.empty() ? nullptr : output.c_str(), drain);
  }
  ::close(fds[1]);
  if (child < 0) {
    ::close(fds[0]);
    error = ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  if (launch.daemon) {
    int status = 0;
    // This reaps the intermediate process, which exits right after its fork; the service itself is
    // not a child of this process.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  pid_t started = 0;
  int exec_error = 0;
  // Three outcomes: a pid and then end of file means the exec worked, a pid and an errno means it
  // failed, and no pid means the child did not get as far as ExecChild, for instance because the
  // daemon's second fork failed. The second read blocks until the exec is decided.
  bool have_pid = ReadAll(fds[0], &started, sizeof(started));
  bool failed = have_pid && ReadAll(fds[0], &exec_error, sizeof(exec_error));
  ::close(fds[0]);
  if (!have_pid || failed) {
    // A failed child has to be collected here, since no ProcessObject will do it; for a daemon
    // that was done above.
    if (!launch.daemon)
      ::waitpid(child, nullptr, 0);
    error = have_pid ? ErrorFromErrno(exec_error) : ERROR_NOT_ENOUGH_MEMORY;
    return std::nullopt;
  }
  return HostProcessId{started, HostProcessStartTicks(started)};
}

}  // namespace glint::platform

namespace {

using glint::platform::HostLaunch;

std::vector<std::pair<std::u16string, std::u16string>> ParseEnvironmentBlock(LPVOID block,
                                                                             bool unicode) {
  std::vector<std::pair<std::u16string, std::u16string>> result;
  auto add = [&](std::u16string entry) {
    // Entries such as "=C:=C:\" (per-drive directories) start with '=' and are kept whole.
    std::size_t eq = entry.find(u'=', 1);
    // An entry with no "=" after its first character is dropped. "=C:=C:\" becomes the name "=C:"
    // with the value "C:\".
    if (eq != std::u16string::npos)
      result.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  };
  if (unicode) {
    // The block is a row of zero-terminated strings closed by an empty one, so each step skips the
    // string and its terminator.
    for (auto* p = static_cast<const char16_t*>(block); *p != 0;) {
      std::u16string entry(p);
      p += entry.size() + 1;
      add(entry);
    }
  } else {
    for (auto* p = static_cast<const char*>(block); *p != 0;) {
      std::string entry(p);
      p += entry.size() + 1;
      add(glint::platform::ToUtf16(entry));
    }
  }
  return result;
}

// The program a command line without an application name starts: its first token, with ".exe"
// appended when it has no extension and does not exist as written.
std::optional<std::filesystem::path> ResolveProgram(const std::u16string& name) {
  auto host = glint::platform::ResolveForFileCall(name);
  if (!host)
    return std::nullopt;
  // Only the last path component is searched for a dot, so in C:\v1.2\tool the folder's dot does
  // not stop ".exe" from being tried.
  std::u16string leaf = name.substr(
      name.find_last_of(u"\\/") == std::u16string::npos ? 0 : name.find_last_of(u"\\/") + 1);
  std::error_code ignored;
  if (!std::filesystem::exists(*host, ignored) && leaf.find(u'.') == std::u16string::npos) {
    auto with_exe = glint::platform::ResolveForFileCall(name + u".exe");
    if (with_exe && std::filesystem::exists(*with_exe, ignored))
      return with_exe;
  }
  // When the ".exe" form does not exist either, the name as written is returned, and
  // PrepareProgramFile reports the error for it.
  return host;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR application,
                    LPWSTR command_line,
                    SECURITY_ATTRIBUTES*,
                    SECURITY_ATTRIBUTES*,
                    BOOL,
                    DWORD flags,
                    LPVOID environment,
                    LPCWSTR current_directory,
                    STARTUPINFOW*,
                    PROCESS_INFORMATION* information) {
  namespace gp = glint::platform;
  // The fault check comes before the argument checks, so a planned fault wins over
  // ERROR_INVALID_PARAMETER; the detail is empty when both names are null.
  std::u16string detail = application ? application : (command_line ? command_line : u"");
  if (auto error = glint::machine::CheckFault("CreateProcessW", detail)) {
    SetLastError(*error);
    return FALSE;
  }
  if ((application == nullptr && command_line == nullptr) || information == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  HostLaunch launch;
  // Without a command line the application name serves as one and is split by the same rules. With
  // both given, the application picks the file and the command line alone supplies argv, argv[0]
  // included.
  launch.arguments = gp::SplitCommandLine(command_line ? command_line : application);
  std::u16string program_name = application ? application : launch.arguments[0];
  auto program = ResolveProgram(program_name);
  if (!program)
    return FALSE;
  DWORD error = 0;
  // Besides checking the file, this sets the execute bit that execve needs, so it has to come
  // before the launch.
  if (!gp::PrepareProgramFile(*program, error)) {
    SetLastError(error);
    return FALSE;
  }
  launch.program = *program;
  launch.environment =
      environment ? ParseEnvironmentBlock(environment, (flags & CREATE_UNICODE_ENVIRONMENT) != 0)
                  : gp::EnvironmentBlock();
  launch.current_directory =
      current_directory ? gp::FullPathOf(current_directory) : gp::CurrentDirectoryPath();
  // The Windows path goes to the child in a variable, while the host process needs the matching
  // host folder to start in; both are kept in the launch.
  auto host_directory = gp::ResolveForFileCall(launch.current_directory);
  std::error_code ignored;
  if (!host_directory || !std::filesystem::is_directory(*host_directory, ignored)) {
    SetLastError(ERROR_DIRECTORY);
    return FALSE;
  }
  launch.host_directory = *host_directory;
  std::filesystem::path exit_file =
      glint::machine::Root() / "state" / "processes" /
      (std::to_string(::getpid()) + "-" + std::to_string(gp::g_exit_file_counter++) + ".exit");
  // The folder must exist before the child ends, as the child writes its exit code there. An error
  // here is ignored and costs only the full code: ExitCodeFrom falls back to the 8-bit status.
  std::filesystem::create_directories(exit_file.parent_path(), ignored);
  launch.extra_host_variables.emplace_back(gp::kExitCodeFileVariable, exit_file.string());
  auto started = gp::LaunchHostProcess(launch, error);
  if (!started) {
    SetLastError(error);
    return FALSE;
  }
  auto process = std::make_shared<gp::ProcessObject>(*started, true, exit_file);
  // Both handles name one object, so the thread handle also answers the process calls below.
  information->hProcess = gp::AllocateHandle(process);
  information->hThread = gp::AllocateHandle(process);  // signalled with the process
  information->dwProcessId = static_cast<DWORD>(started->pid);
  information->dwThreadId = gp::g_next_thread_id.fetch_add(4);
  return TRUE;
}

HANDLE GetCurrentProcess() {
  // This value stands for the caller itself and has no ProcessObject, so the calls below compare
  // against it before they look up a handle.
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));
}

namespace glint::platform {
void RecordExitCode(int code) {
  const char* file = std::getenv(kExitCodeFileVariable);
  // No variable means that the starter expects no file, and the code then goes out only through
  // the host status.
  if (file == nullptr || *file == '\0')
    return;
  // Written as a signed number: 0xC0000005 becomes "-1073741819", which the starter's cast turns
  // back into the same 32 bits.
  std::string text = std::to_string(code);
  if (!machine::WriteHostFileAtomically(file, text))
    std::fprintf(stderr, "cannot record exit code %d\n", code);
}
}  // namespace glint::platform

void ExitProcess(UINT exit_code) {
  // The full code, the file stamps and the stdio buffers are dealt with first because _exit does
  // none of this and does not return. The host status after that carries only the low 8 bits.
  glint::platform::RecordExitCode(static_cast<int>(exit_code));
  glint::platform::StampAllPendingWrites();  // the handles close with the process
  std::fflush(nullptr);
  ::_exit(static_cast<int>(exit_code & 0xFF));
}

BOOL GetExitCodeProcess(HANDLE process, DWORD* exit_code) {
  if (process == GetCurrentProcess()) {
    *exit_code = STILL_ACTIVE;
    return TRUE;
  }
  auto object = glint::platform::LookupHandleAs<glint::platform::ProcessObject>(process);
  if (!object || exit_code == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& state = glint::platform::GetWaitState();
  // ExitCode may reap the child and fix the result, so it needs the same lock as the waits; two
  // threads would otherwise race for the single status.
  std::lock_guard lock(state.mutex);
  *exit_code = object->ExitCode();
  return TRUE;
}

BOOL TerminateProcess(HANDLE process, UINT exit_code) {
  if (auto error = glint::machine::CheckFault("TerminateProcess", std::string_view())) {
    SetLastError(*error);
    return FALSE;
  }
  if (process == GetCurrentProcess())
    ExitProcess(exit_code);
  auto object = glint::platform::LookupHandleAs<glint::platform::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& state = glint::platform::GetWaitState();
  std::lock_guard lock(state.mutex);
  // A process that has already ended keeps its own exit code, and the call still succeeds.
  if (!object->IsSignaled())
    object->Terminate(exit_code);
  // Wakes threads waiting on this state so they can ask again. The kill is only requested at this
  // point, so the process may not have ended yet.
  state.changed.notify_all();
  return TRUE;
}

DWORD GetProcessId(HANDLE process) {
  if (process == GetCurrentProcess())
    return static_cast<DWORD>(::getpid());
  auto object = glint::platform::LookupHandleAs<glint::platform::ProcessObject>(process);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  // This is the host pid, the same number as dwProcessId from CreateProcessW. It stays available
  // after the process has ended, because the object keeps it.
  return static_cast<DWORD>(object->id().pid);
}
