/*
 * Emulates DLL loading with marker files on disk and tables of function pointers in memory.
 * InstallSystemModules writes a one-line file for each known module; LoadLibraryW resolves a name
 * to such a file, checks the architecture in its first line and hands out a handle tied to the
 * module's table, from which GetProcAddress reads. The file only decides whether a load succeeds;
 * the functions themselves are part of this program. Loads are counted per lower-case file name
 * under one mutex, and FreeLibrary releases the handle when the count reaches zero.
 */
#include "platform/kernel32/modules.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "platform/advapi32/crypt_hash.h"
#include "platform/crypt32/crypt32.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/files.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/paths.h"
#include "platform/kernel32/process_state.h"
#include "platform/kernel32/sysinfo.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

using ExportTable = std::map<std::string, FARPROC>;

// Gives functions of different signatures one type for the table. The caller of GetProcAddress
// must cast back to the true signature before calling.
template <typename F>
FARPROC Export(F* function) {
  return reinterpret_cast<FARPROC>(function);
}

// The exports of each system module that programs of this project look up by name.
const std::map<std::string, ExportTable>& SystemModules() {
  // Built once and never freed, since each ModuleObject keeps a pointer to its inner table. Module
  // keys must be lower case, because LoadLibraryW lowers the file name before the lookup; export
  // names match case-sensitively.
  static const auto* modules = new std::map<std::string, ExportTable>{
      {"crypt32.dll",
       {{"CryptVerifyMessageSignature", Export(&CryptVerifyMessageSignature)},
        {"CryptGetMessageCertificates", Export(&CryptGetMessageCertificates)},
        {"CryptMsgOpenToDecode", Export(&CryptMsgOpenToDecode)},
        {"CryptMsgUpdate", Export(&CryptMsgUpdate)},
        {"CryptMsgGetParam", Export(&CryptMsgGetParam)},
        {"CryptMsgControl", Export(&CryptMsgControl)},
        {"CryptMsgClose", Export(&CryptMsgClose)},
        {"CertOpenStore", Export(&CertOpenStore)},
        {"CertGetSubjectCertificateFromStore", Export(&CertGetSubjectCertificateFromStore)},
        {"CertCreateCertificateContext", Export(&CertCreateCertificateContext)},
        {"CertFindCertificateInStore", Export(&CertFindCertificateInStore)},
        {"CertVerifySubjectCertificateContext", Export(&CertVerifySubjectCertificateContext)},
        {"CertDuplicateCertificateContext", Export(&CertDuplicateCertificateContext)},
        {"CertFreeCertificateContext", Export(&CertFreeCertificateContext)},
        {"CertCloseStore", Export(&CertCloseStore)},
        {"CertFindExtension", Export(&CertFindExtension)},
        {"CryptDecodeObject", Export(&CryptDecodeObject)}}},
      {"advapi32.dll",
       {{"CryptAcquireContextW", Export(&CryptAcquireContextW)},
        {"CryptReleaseContext", Export(&CryptReleaseContext)},
        {"CryptCreateHash", Export(&CryptCreateHash)},
        {"CryptHashData", Export(&CryptHashData)},
        {"CryptGetHashParam", Export(&CryptGetHashParam)},
        {"CryptDestroyHash", Export(&CryptDestroyHash)}}},
      {"kernel32.dll",
       {{"Wow64DisableWow64FsRedirection", Export(&Wow64DisableWow64FsRedirection)},
        {"Wow64RevertWow64FsRedirection", Export(&Wow64RevertWow64FsRedirection)},
        {"GetLastError", Export(&GetLastError)},
        {"SetLastError", Export(&SetLastError)},
        {"CloseHandle", Export(&CloseHandle)},
        {"GetNativeSystemInfo", Export(&GetNativeSystemInfo)},
        {"GetSystemInfo", Export(&GetSystemInfo)}}},
  };
  return *modules;
}

// The first line of a module file names its architecture.
constexpr const char* kModuleMagic = "glint-module ";

class ModuleObject : public KernelObject {
 public:
  ModuleObject(std::string name, const ExportTable* exports)
      : name_(std::move(name)), exports_(exports) {}
  std::string name_;
  const ExportTable* exports_;
  // Changed only under the LoadedModules mutex; starts at 1 for the load that creates the object.
  int references_ = 1;
};

struct LoadedModules {
  std::mutex mutex;
  std::map<std::string, HMODULE> by_name;
};

LoadedModules& Loaded() {
  static auto* loaded = new LoadedModules();
  return *loaded;
}

std::string ProcessArchitecture() {
  return (IsWow64() || !Is64BitMachine()) ? "x86" : "x64";
}

std::string LowerCase(std::string text) {
  for (auto& c : text)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::u16string FullModulePath(LPCWSTR file_name) {
  std::u16string name(file_name);
  if (name.find(u'\\') != std::u16string::npos || name.find(u'/') != std::u16string::npos)
    return name;
  WCHAR system[MAX_PATH];
  UINT length = GetSystemDirectoryW(system, MAX_PATH);
  return std::u16string(system, length) + u"\\" + name;
}

HMODULE Fail(DWORD error) {
  SetLastError(error);
  return nullptr;
}

}  // namespace

bool InstallSystemModules(bool is_64bit) {
  std::filesystem::path windows = machine::Root() / "drive_c" / "Windows";
  // A 64-bit machine gets both sets: x64 markers in System32 and x86 ones in SysWOW64. A 32-bit
  // machine has just System32, marked x86.
  std::vector<std::pair<std::filesystem::path, std::string>> folders = {
      {windows / "System32", is_64bit ? "x64" : "x86"}};
  if (is_64bit)
    folders.push_back({windows / "SysWOW64", "x86"});
  for (const auto& [folder, architecture] : folders) {
    // The error can be ignored: without the folder the stream below fails to open, and the check
    // after the write returns false.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    for (const auto& [name, exports] : SystemModules()) {
      std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
      out << kModuleMagic << architecture << "\n";
      if (!out)
        return false;
    }
  }
  return true;
}

}  // namespace glint::platform

using namespace glint::platform;

HMODULE LoadLibraryW(LPCWSTR file_name) {
  if (!file_name)
    return Fail(ERROR_INVALID_PARAMETER);
  std::u16string path = FullModulePath(file_name);
  if (auto fault = glint::machine::CheckFault("LoadLibraryW", path))
    return Fail(*fault);
  auto host = ResolveForFileCall(path);
  std::string content;
  if (!host || !std::filesystem::is_regular_file(*host) ||
      !glint::machine::ReadHostFile(*host, content))
    return Fail(ERROR_MOD_NOT_FOUND);
  // Keyed by the file name alone, so a load by bare name and one by full path share a handle and a
  // count.
  std::string name = LowerCase(host->filename().string());
  auto module = SystemModules().find(name);
  // rfind at position 0 tests for a prefix. A WOW64 process expects "glint-module x86", so the
  // System32 marker "glint-module x64" is refused.
  if (module == SystemModules().end() ||
      content.rfind(kModuleMagic + ProcessArchitecture(), 0) != 0)
    return Fail(ERROR_BAD_EXE_FORMAT);
  auto& loaded = Loaded();
  // Held from the lookup to the insert, so that two threads loading one module cannot create two
  // objects.
  std::lock_guard lock(loaded.mutex);
  auto it = loaded.by_name.find(name);
  if (it != loaded.by_name.end()) {
    if (auto object = LookupHandleAs<ModuleObject>(it->second)) {
      ++object->references_;
      return it->second;
    }
  }
  HMODULE handle = reinterpret_cast<HMODULE>(
      AllocateHandle(std::make_shared<ModuleObject>(name, &module->second)));
  // Also replaces an entry whose handle no longer leads to a module.
  loaded.by_name[name] = handle;
  return handle;
}

FARPROC GetProcAddress(HMODULE module, LPCSTR proc_name) {
  auto object = LookupHandleAs<ModuleObject>(module);
  if (!object) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  // Ordinals (values below 64K in the pointer) are not exported by the emulated modules.
  bool by_name = reinterpret_cast<std::uintptr_t>(proc_name) >= 0x10000;
  // An ordinal is a small number in pointer form, so it must not be read as text here or in the
  // lookup below; it ends as ERROR_PROC_NOT_FOUND, and so does a null name.
  if (auto fault = glint::machine::CheckFault("GetProcAddress", by_name ? proc_name : "")) {
    SetLastError(*fault);
    return nullptr;
  }
  auto it = by_name ? object->exports_->find(proc_name) : object->exports_->end();
  if (it == object->exports_->end()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

BOOL FreeLibrary(HMODULE module) {
  auto& loaded = Loaded();
  std::lock_guard lock(loaded.mutex);
  auto object = LookupHandleAs<ModuleObject>(module);
  if (!object) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return FALSE;
  }
  if (--object->references_ == 0) {
    // Both steps stay under the lock, so LoadLibraryW cannot find the name and return a handle
    // that is about to be released.
    loaded.by_name.erase(object->name_);
    ReleaseHandle(module);
  }
  return TRUE;
}
