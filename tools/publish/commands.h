// The commands of glint-publish. Each returns the process's exit code: 0 done, 1 a failure
// while working, 2 input refused before anything was written (usage, description, signer).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tools/publish/signing.h"

namespace glint::publish {

inline constexpr const char* kTool = "glint-publish";

struct BuildArgs {
  std::filesystem::path description;
  SignerFiles signer;
  std::filesystem::path site;
};

struct CheckArgs {
  std::filesystem::path site;
  std::filesystem::path ca;
  std::vector<std::string> installed;  // versions to ask about; empty: the interesting ones
  // "VERSION=PLAYER32[:PLAYER64]": the player files a machine with that version has, so that
  // the table shows which patch fits them.
  std::vector<std::string> players;
  std::string at;    // the service's clock, "2026-12-15T09:00:00Z"; empty: now
  int windows = 10;  // 7 or 10: ActiveX is updated only before Windows 8
};

int RunBuild(const BuildArgs& args);
int RunCheck(const CheckArgs& args);

}  // namespace glint::publish
