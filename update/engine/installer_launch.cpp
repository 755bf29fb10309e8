/*
 * Gets an edition's installer downloaded into the current directory and starts it from there. The
 * download must succeed before the launch, because the process is created from the file it leaves
 * behind. Success means only that the process was created: its outcome is neither waited for nor
 * read.
 */
#include "update/engine/installer_launch.h"

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/allocation_faults.h"
#include "platform/windows.h"
#include "update/engine/installer_download.h"

bool LaunchInstaller(std::u16string command_line) {
  WCHAR directory[MAX_PATH] = {};
  DWORD length = GetCurrentDirectoryW(MAX_PATH, directory);
  // When the directory does not fit, the returned length is the size needed and the buffer is
  // unusable, so it counts as empty. The bare file name is then resolved against the current
  // directory.
  std::u16string application = FromApi(directory, length < MAX_PATH ? length : 0);
  if (!application.empty() && application.back() != u'\\')
    application += u'\\';
  application += kInstallerFileName;
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process{};
  // The service's environment and current directory; no inherited handles; no console.
  if (!CreateProcessW(ApiText(application), ApiBuffer(command_line), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup,
                      &process)) {
    LogLastError(1218);
    return false;
  }
  LogCode(LogLevel::kInfo, 1602);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return true;
}

bool InstallEdition(const EditionUpdateInfo& record) {
  if (glint::machine::AllocationFails("InstallEdition")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1236);
    return false;
  }
  if (!DownloadInstaller(record))
    return false;
  if (glint::machine::AllocationFails("InstallerCommandLine")) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1235);
    return false;
  }
  std::u16string command_line = record.patchApplicable ? u"GlintPlayerInstaller.exe -install -iv 11"
                                                       : u"GlintPlayerInstaller.exe -install -iv 9";
  return LaunchInstaller(std::move(command_line));
}
