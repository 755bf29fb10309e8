/*
 * Runs a program as a child process and brings back its output and exit code through temporary
 * files. RunBuiltProgram prepares environment, arguments and redirections, spawns the child, polls
 * it until it ends or is killed at the deadline, and then reads and removes the files. Because
 * output goes to files and not pipes, a child that prints a lot never blocks waiting for a reader.
 * WaitUntil is a separate polling loop for other conditions.
 */
#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace glint::testing {

std::filesystem::path BuiltProgram(const std::string& name) {
  return std::filesystem::path(GLINT_BIN_DIR) / name;
}

ProgramRun RunBuiltProgram(const std::filesystem::path& program,
                           const std::vector<std::string>& args,
                           const ProgramOptions& options) {
  ProgramRun run;
  // The process id keeps test processes running at the same time apart, the random number the runs
  // within one process.
  std::filesystem::path output_file =
      std::filesystem::temp_directory_path() /
      ("glint-run-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()) + ".out");
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string text(*entry);
    // Inherited values are dropped, so the child sees these two variables only when the caller's
    // options supply them. rfind with position 0 is a prefix test.
    if (text.rfind("GLINT_MACHINE=", 0) != 0 && text.rfind("GLINT_CWD=", 0) != 0)
      env_strings.push_back(text);
  }
  if (!options.machine.empty())
    env_strings.push_back("GLINT_MACHINE=" + options.machine.string());
  if (!options.windows_directory.empty())
    env_strings.push_back("GLINT_CWD=" + options.windows_directory);
  for (const auto& [name, value] : options.environment)
    env_strings.push_back(name + "=" + value);
  // The host's exit status keeps only the low 8 bits: a code of 259 would arrive as 3. The child
  // can write the whole number to this file.
  std::filesystem::path exit_code_file = output_file;
  exit_code_file += ".exit";
  env_strings.push_back("GLINT_EXIT_CODE_FILE=" + exit_code_file.string());
  // These pointers refer into env_strings, which must not grow or change from here until the
  // spawn.
  std::vector<char*> env;
  for (auto& text : env_strings)
    env.push_back(text.data());
  env.push_back(nullptr);
  std::vector<std::string> argv_strings = {program.string()};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& text : argv_strings)
    argv.push_back(text.data());
  argv.push_back(nullptr);

  // The actions run in the child in the order they are added. Descriptor 1 must be the output file
  // before it is duplicated onto 2, and sharing one file offset keeps the two streams from
  // overwriting each other.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::filesystem::path error_file = output_file;
  error_file += ".err";
  if (options.separate_errors)
    posix_spawn_file_actions_addopen(&actions, 2, error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  else
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.host_directory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.host_directory.c_str());
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The exit code stays -1 here, so the output text is what tells a failed start apart.
  if (spawned != 0) {
    run.output = "cannot start " + program.string();
    return run;
  }
  auto deadline = std::chrono::steady_clock::now() + options.deadline;
  int status = 0;
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid)
      break;
    // SIGKILL cannot be caught, so the blocking wait that follows ends soon and leaves no zombie.
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      run.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal has no exit status, and exit_code stays -1.
  if (WIFEXITED(status))
    run.exit_code = WEXITSTATUS(status);
  // The program's whole Windows exit code, where it reported one.
  std::ifstream code_in(exit_code_file);
  int full_code = 0;
  // After a timeout the file is ignored, since the child may have been killed while writing it.
  if (!run.timed_out && (code_in >> full_code))
    run.exit_code = full_code;
  std::filesystem::remove(exit_code_file);
  std::ifstream in(output_file);
  std::ostringstream text;
  text << in.rdbuf();
  run.output = text.str();
  std::filesystem::remove(output_file);
  if (options.separate_errors) {
    std::ifstream errors_in(error_file);
    std::ostringstream errors;
    errors << errors_in.rdbuf();
    run.errors = errors.str();
    std::filesystem::remove(error_file);
  }
  return run;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (condition())
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that came true during the final sleep; with a deadline of 0 it
  // is the only one.
  return condition();
}

}  // namespace glint::testing
