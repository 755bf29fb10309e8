#include "common/file_manager.h"

#include "common/policy_file.h"

namespace SASM {

WindowsFileManager::WindowsFileManager() {
  PolicyFile policy(PolicyFilePath());
  enable_local_app_data_ = ParsePolicyBool(policy.Get("EnableLocalAppData").view());
}

}  // namespace SASM
