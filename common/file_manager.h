// The file manager of the common layer: folder operations and the player's well-known per-user
// folders. Constructing the Windows implementation reads "EnableLocalAppData" from the policy
// file, which picks the local or the roaming application-data folder for the player's data.
//
// Paths cross the interface as UTF-8 and reach the system as UTF-16. No deletion here follows a
// symbolic link or junction: a link inside a deleted tree is removed as a link, its target
// stays, and GetSize does not count what a link points at.
#pragma once

#include <cstdint>
#include <memory>

#include "common/owned_string.h"
#include "common/string_vector.h"

namespace SASM {

class FileManager {
 public:
  virtual ~FileManager() = default;
  // The tree at `path`, permanently. True when it was deleted or was not there.
  [[nodiscard]] virtual bool DeleteTree(const OwnedString& path) = 0;
  // Deletes the files below `folder` whose age since their last write lies strictly between
  // the two bounds (seconds), removes the folders that end up empty, and `folder` itself when
  // nothing stayed. False when a folder could not be enumerated or the emptied `folder` could
  // not be removed.
  [[nodiscard]] virtual bool DeleteFilesByAge(const OwnedString& folder,
                                              std::uint64_t minimum_age_seconds,
                                              std::uint64_t maximum_age_seconds) = 0;
  // Bytes of a file, or of every file below a folder; 0 for a missing path.
  virtual std::uint64_t GetSize(const OwnedString& path) = 0;
  // Creates parent\name, and first every missing folder of `parent`. True when it exists after.
  [[nodiscard]] virtual bool CreateFolder(const OwnedString& parent, const OwnedString& name) = 0;
  virtual const OwnedString& GetPathSeparator() = 0;
  // The player's per-user folders, each computed once per process.
  virtual const OwnedString& GetAssetCacheFolder() = 0;
  virtual const OwnedString& GetCacheFolder() = 0;
  virtual const OwnedString& GetAppDataPlayerFolder() = 0;
  virtual const OwnedString& GetPrivateDataFolder() = 0;
  // The names in `folder` after its first entry (".."; "." is skipped), sorted by
  // CompareEntryNames; empty for a folder that cannot be enumerated; null when the folder
  // cannot be converted or memory runs out.
  virtual std::unique_ptr<StringVector> ListFolder(const OwnedString& folder) = 0;
};

class WindowsFileManager : public FileManager {
 public:
  WindowsFileManager();
  bool enable_local_app_data() const { return enable_local_app_data_; }

  bool DeleteTree(const OwnedString& path) override;
  bool DeleteFilesByAge(const OwnedString& folder,
                        std::uint64_t minimum_age_seconds,
                        std::uint64_t maximum_age_seconds) override;
  std::uint64_t GetSize(const OwnedString& path) override;
  bool CreateFolder(const OwnedString& parent, const OwnedString& name) override;
  const OwnedString& GetPathSeparator() override;
  const OwnedString& GetAssetCacheFolder() override;
  const OwnedString& GetCacheFolder() override;
  const OwnedString& GetAppDataPlayerFolder() override;
  const OwnedString& GetPrivateDataFolder() override;
  std::unique_ptr<StringVector> ListFolder(const OwnedString& folder) override;

 private:
  bool enable_local_app_data_ = false;
};

// Names that are all digits (the empty name included) compare by value (signed 32-bit,
// saturating) and sort after every other name; other names compare byte by byte.
int CompareEntryNames(const OwnedString& a, const OwnedString& b);

// Forgets the process-wide folder caches (tests that change the machine between cases).
void ResetFileManagerCachesForTesting();

}  // namespace SASM
