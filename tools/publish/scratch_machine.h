// The machine `check` asks the update engine's own code on: a private emulated machine in a
// temporary folder (removed afterwards), at the clock and Windows version the check is for,
// with one installed edition at a time in its registry and the install log read back after each
// step for the codes the service would have logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace glint::publish {

class ScratchMachine {
 public:
  // Creates the machine and makes it this process's (a 32-bit program on 64-bit Windows, as
  // the service is). `windows` is 7 or 10. null with `error` set when it cannot be made.
  static std::unique_ptr<ScratchMachine> Create(std::int64_t clock_ns,
                                                int windows,
                                                std::string& error);
  ~ScratchMachine();
  ScratchMachine(const ScratchMachine&) = delete;
  ScratchMachine& operator=(const ScratchMachine&) = delete;

  // Records `edition` ("ActiveX", "Plugin", "Pepper") as installed at `version` on the release
  // or beta channel; Uninstall removes it again.
  // The player files are host files (empty: a file that does not exist, which no patch fits).
  [[nodiscard]] bool Install(const std::string& edition,
                             const std::string& version,
                             bool beta,
                             const std::filesystem::path& player32 = {},
                             const std::filesystem::path& player64 = {});
  void Uninstall(const std::string& edition);

  // The codes logged since the last call, in order.
  struct LoggedCode {
    bool problem;  // a warning or an error line
    std::string code;
  };
  std::vector<LoggedCode> NewLogCodes();

 private:
  explicit ScratchMachine(std::filesystem::path root) : root_(std::move(root)) {}
  std::filesystem::path root_;
  std::uintmax_t log_read_ = 0;
};

}  // namespace glint::publish
