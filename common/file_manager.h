// The file manager of the common layer: folder operations and the player's well-known per-user
// folders. Constructing the Windows implementation reads "EnableLocalAppData" from the policy
// file, which picks the local or the roaming application-data folder for the player's data.
#pragma once

#include "common/owned_string.h"

namespace SASM {

class FileManager {
 public:
  virtual ~FileManager() = default;
};

class WindowsFileManager : public FileManager {
 public:
  WindowsFileManager();
  bool enable_local_app_data() const { return enable_local_app_data_; }

 private:
  bool enable_local_app_data_ = false;
};

}  // namespace SASM
