/*
 * Starts a helper process found through PATH, with its standard output thrown away, and returns at
 * once. The caller owns the returned process and has to end and reap it.
 */
#include "tests/support/quiet_spawn.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace glint::testing {

// `args` must hold at least the program's name, which becomes argv[0].
pid_t SpawnQuietly(const std::vector<std::string>& args,
                   bool new_group,
                   const std::vector<std::string>& extra_environment) {
  std::vector<std::string> env_strings;
  for (char** entry = environ; *entry != nullptr; ++entry)
    env_strings.emplace_back(*entry);
  env_strings.insert(env_strings.end(), extra_environment.begin(), extra_environment.end());
  std::vector<std::string> arg_strings = args;
  std::vector<char*> env, argv;
  for (auto& text : env_strings)
    env.push_back(text.data());
  env.push_back(nullptr);
  for (auto& text : arg_strings)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only standard output is redirected; errors still appear where this process writes its own.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (new_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    // Group 0 stands for the child's own id, so a signal sent to -pid reaches it and the children
    // that stay in its group.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), env.data()) != 0)
    pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

}  // namespace glint::testing
