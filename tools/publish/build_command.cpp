// glint-publish build: checks everything first (description, files, signer), then writes the
// site, leaving files whose content is unchanged as they are.
#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>

#include <unistd.h>

#include "tools/cli/cli.h"
#include "tools/publish/commands.h"
#include "tools/publish/site_folder.h"
#include "tools/publish/site_plan.h"

namespace glint::publish {
namespace {

namespace cli = glint::tools::cli;

// Fits only failures that come before the site is opened, because the message promises that
// nothing was written.
int Refused(const std::string& message) {
  std::cerr << kTool << ": " << message << "\nNothing was written.\n";
  return cli::kExitUsage;
}

// Where a source was first written in this build: its other URL paths become links to it.
struct WrittenDownload {
  // The folder stays open as long as the builder lives, so that later links can be made from it.
  Descriptor folder;
  std::string name;
};

// Works in two passes: Prepare must have covered the plan before Write is called, since
// WriteDownload looks its source up with at(), which throws for an unknown one. The signer is held
// by reference and must outlive the builder.
class SiteBuilder {
 public:
  explicit SiteBuilder(const Signer& signer) : signer_(signer) {}

  [[nodiscard]] bool Prepare(const std::vector<PlannedFile>& plan, std::string& error) {
    for (const PlannedFile& file : plan) {
      // A source published under several URL paths is prepared once and shared by them.
      if (!file.is_download() || prepared_.contains(file.source))
        continue;
      auto prepared = signer_.Prepare(file.source, error);
      if (!prepared)
        return false;
      prepared_.emplace(file.source, std::move(*prepared));
    }
    return true;
  }

  // Writes one planned file; false with `error` set.
  [[nodiscard]] bool Write(const SiteFolder& site, const PlannedFile& file, std::string& error) {
    Descriptor folder = site.OpenParent(file.path);
    if (!folder.valid()) {
      error = "cannot create the folder of " + file.path + ": " + std::strerror(errno);
      return false;
    }
    std::string name = BaseName(file.path);
    bool changed = file.is_download() ? WriteDownload(file, std::move(folder), name, error)
                                      : WriteManifest(file, folder.get(), name, error);
    // Failure is judged by `error`, not by the returned flag, because false also means
    // "unchanged". The caller must therefore pass in an empty `error`.
    if (!error.empty())
      return false;
    std::cout << (changed ? "written    " : "unchanged  ") << file.path << "\n";
    return true;
  }

 private:
  // Returns whether the site changed. The first path of a source gets the signed file; further
  // paths are linked to that one unless they already are the same file or already hold the
  // prepared content.
  bool WriteDownload(const PlannedFile& file,
                     Descriptor folder,
                     const std::string& name,
                     std::string& error) {
    const Signer::Prepared& prepared = prepared_.at(file.source);
    auto first = written_.find(file.source);
    if (first != written_.end()) {
      if (SiteFolder::SameFile(first->second.folder.get(), first->second.name, folder.get(), name))
        return false;
      Descriptor existing = SiteFolder::OpenExisting(folder.get(), name);
      if (existing.valid() && signer_.Holds(existing.get(), prepared))
        return false;
      if (!SiteFolder::LinkInto(first->second.folder.get(), first->second.name, folder.get(), name))
        error = "cannot write " + file.path + ": " + std::strerror(errno);
      return true;
    }
    SignOutcome outcome = signer_.WriteSigned(prepared, folder.get(), name, error);
    if (outcome == SignOutcome::kFailed) {
      error = file.path + ": " + error;
      return false;
    }
    // Recorded even when the first file was left unchanged, so that later paths still have
    // something to link to.
    written_.emplace(file.source, WrittenDownload{std::move(folder), name});
    return outcome == SignOutcome::kWritten;
  }

  static bool WriteManifest(const PlannedFile& file,
                            int folder,
                            const std::string& name,
                            std::string& error) {
    Descriptor existing = SiteFolder::OpenExisting(folder, name);
    if (existing.valid()) {
      // One byte more than the text lets a longer file show itself: for a 10-byte text, a 12-byte
      // file reads as 11 and is rewritten. A failed or short read also leads to a rewrite.
      std::string current(file.text.size() + 1, '\0');
      ssize_t got = ::pread(existing.get(), current.data(), current.size(), 0);
      if (got == static_cast<ssize_t>(file.text.size()) &&
          current.compare(0, file.text.size(), file.text) == 0)
        return false;
    }
    auto pending = SiteFolder::CreatePending(folder);
    // The name is committed only after the whole text has been written to the pending file. On
    // failure the function still returns true, and Write sees `error` first.
    if (!pending || !WriteAll(pending->fd(), file.text.data(), file.text.size()) ||
        !pending->Commit(name))
      error = "cannot write " + file.path + ": " + std::strerror(errno);
    return true;
  }

  const Signer& signer_;
  std::map<std::filesystem::path, Signer::Prepared> prepared_;
  std::map<std::filesystem::path, WrittenDownload> written_;
};

}  // namespace

int RunBuild(const BuildArgs& args) {
  std::string error;
  auto description = ReadDescription(args.description, error);
  if (!description)
    return Refused(error);
  auto signer = Signer::Load(args.signer, error);
  if (!signer)
    return Refused(error);
  auto plan = PlanSite(*description, error);
  if (!plan)
    return Refused(error);
  // Every download is signed once before the site is touched, so that an installer that
  // cannot be read stops the build with nothing written.
  SiteBuilder builder(*signer);
  if (!builder.Prepare(*plan, error))
    return Refused(error);
  // From here on failures go through cli::Failure instead of Refused, as the site may already have
  // been touched. The loop below stops at the first failed file, and files written before it stay.
  auto site = SiteFolder::Open(args.site, error);
  if (!site)
    return cli::Failure(kTool, error);
  for (const PlannedFile& file : *plan) {
    if (!builder.Write(*site, file, error))
      return cli::Failure(kTool, error);
  }
  return 0;
}

}  // namespace glint::publish
