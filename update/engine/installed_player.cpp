/*
 * Answers questions about an installed player edition by reading its registry key and hashing its
 * files. The Key class opens a key in one view and reads values from it, and the functions below
 * turn those values into versions, channels and yes-or-no decisions. NeedsUpdate compares the
 * installed version with the latest and minimum versions in the record, while
 * UpdatePatchApplicable compares file hashes with the record's, so those fields must be filled in
 * first. Nothing is cached: each call reads the registry again.
 */
#include "update/engine/installed_player.h"

#include <cstring>

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/windows.h"
#include "update/engine/download_verifier.h"
#include "update/engine/update_run_context.h"

namespace {

constexpr int kNeedsUpdateCode = 1632;
constexpr int kBelowMinimumCode = 1633;

// EditionWord turns an unknown value into "Pepper", so without this check a bad edition would be
// answered from the Pepper key.
bool ValidEdition(PlayerEdition edition) {
  int value = static_cast<int>(edition);
  return value >= 1 && value <= 3;
}

// kPlugin with the suffix "ReleaseType" gives "Software\Quillmark\GlintPlayerPluginReleaseType".
// The edition word is plain ASCII, so widening it character by character is enough.
std::u16string EditionKey(PlayerEdition edition, const char16_t* suffix = u"") {
  std::string word = EditionWord(edition);
  return u"Software\\Quillmark\\GlintPlayer" + std::u16string(word.begin(), word.end()) + suffix;
}

// An open registry key, closed when it goes out of scope.
class Key {
 public:
  Key(const std::u16string& path, RegistryView view) {
    // The 32-bit view adds no flag and so relies on the default view of a 32-bit process; only the
    // 64-bit view has to be requested.
    REGSAM access = KEY_READ | (view == RegistryView::k64Bit ? KEY_WOW64_64KEY : 0);
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, ApiText(path), 0, access, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  ~Key() {
    if (key_ != nullptr)
      RegCloseKey(key_);
  }
  // A copy would close the same handle a second time.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  bool is_open() const { return key_ != nullptr; }

  // A value read into exactly four bytes.
  bool ReadDword(const char16_t* name, DWORD& value) const {
    DWORD data = 0;
    DWORD size = sizeof(data);
    // A longer value fails the call and a shorter one fails the size check. `value` is then left
    // untouched, so the caller's initial value serves as the default.
    if (RegQueryValueExW(key_, ApiText(name), nullptr, nullptr, reinterpret_cast<BYTE*>(&data),
                         &size) != ERROR_SUCCESS ||
        size != sizeof(data))
      return false;
    value = data;
    return true;
  }

  // A string value read into a zero-filled buffer of `bytes` bytes, so that it is always
  // terminated; the text ends at its first NUL.
  bool ReadString(const char16_t* name, std::size_t bytes, std::u16string& text) const {
    // The buffer holds one character more than the call is told about: for 2048 bytes it has 1025
    // characters, of which at most 1024 are filled. Registry strings may be stored without a
    // terminator, and the spare zero supplies it.
    std::u16string buffer(bytes / sizeof(WCHAR) + 1, u'\0');
    DWORD size = static_cast<DWORD>(bytes);
    LSTATUS status = RegQueryValueExW(key_, ApiText(name), nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(buffer.data()), &size);
    // Assigned before the status is checked, so callers that ignore the result still get a
    // terminated string.
    text.assign(buffer.c_str());
    return status == ERROR_SUCCESS;
  }

 private:
  HKEY key_ = nullptr;
};

// The length test also keeps two empty strings from matching, as when the record has no hash and
// the file could not be hashed.
bool HashesMatch(const std::string& expected, const std::string& computed) {
  // Byte for byte: the verifier writes lowercase, so an uppercase hash never matches.
  return expected.size() == 64 && computed.size() == 64 && expected == computed;
}

}  // namespace

PlayerVersion ReadInstalledVersion(const EditionUpdateInfo& record) {
  if (!ValidEdition(record.edition))
    return {};
  Key key(EditionKey(record.edition), RegistryView::k32Bit);
  if (!key.is_open())
    return {};
  std::u16string text;
  if (!key.ReadString(u"Version", 2048, text))
    return {};
  // Stays 0 when the value is missing, so an ordinary install without it counts as no debugger
  // build.
  DWORD debugger = 0;
  if (key.ReadDword(u"isScriptDebugger", debugger) && debugger > 0)
    return {};  // a debugger build is never updated by this service
  return ParseInstalledVersionText(text);
}

bool IsEditionInstalled(const EditionUpdateInfo& record) {
  Key key(EditionKey(record.edition), RegistryView::k32Bit);
  if (!key.is_open())
    return false;
  std::u16string unused;
  (void)key.ReadString(u"PlayerPath", MAX_PATH * sizeof(WCHAR), unused);
  return true;
}

bool IsReleaseChannel(PlayerEdition edition) {
  Key key(EditionKey(edition, u"ReleaseType"), RegistryView::k32Bit);
  DWORD release = 1;
  if (!key.is_open() || !key.ReadDword(u"Release", release))
    return true;
  return release != 0;
}

bool NeedsUpdate(const EditionUpdateInfo& record) {
  if (record.edition == PlayerEdition::kActiveX && WindowsVersionClass() == 3)
    return false;
  PlayerVersion installed = ReadInstalledVersion(record);
  // Zero stands for not installed, unreadable or debugger build. It must leave here, since any
  // real latest version would compare as newer.
  if (installed.IsZero())
    return false;
  if (CompareVersions(record.latest, installed) != 1)
    return false;
  if (CompareVersions(installed, record.minVer) == -1) {
    LogCode(LogLevel::kInfo, kBelowMinimumCode);
    return false;
  }
  LogCode(LogLevel::kInfo, kNeedsUpdateCode);
  return true;
}

bool ReadPlayerPath(const EditionUpdateInfo& record, RegistryView view, std::u16string& path) {
  path.clear();
  Key key(EditionKey(record.edition), view);
  if (!key.is_open())
    return false;
  (void)key.ReadString(u"PlayerPath", MAX_PATH * sizeof(WCHAR), path);
  return true;
}

bool IsMsiInstall(const EditionUpdateInfo& record) {
  if (!ValidEdition(record.edition))
    return false;
  Key key(EditionKey(record.edition), RegistryView::k32Bit);
  DWORD msi = 0;
  return key.is_open() && key.ReadDword(u"isMSI", msi) && msi > 0;
}

std::string HashPlayerFile(const std::u16string& path, bool bypass) {
  char hash[65] = {};
  int code = 0;
  DWORD error = 0;
  DownloadVerifier verifier;
  if (!verifier.ComputeFileSha256(path.c_str(), bypass, hash, code, error)) {
    LogCodeError(LogLevel::kWarning, code, error);
    return {};
  }
  return std::string(hash, strnlen(hash, 64));
}

void UpdatePatchApplicable(EditionUpdateInfo& record) {
  if (IsMsiInstall(record)) {
    record.patchApplicable = false;
    return;
  }
  std::u16string path32;
  (void)ReadPlayerPath(record, RegistryView::k32Bit, path32);
  std::string computed32 = path32.empty() ? std::string() : HashPlayerFile(path32, false);
  bool match = HashesMatch(record.hash32, computed32);
  // A 32-bit mismatch settles the answer without hashing the 64-bit file, and on 32-bit Windows
  // the 32-bit result is the whole answer.
  if (!Is64BitWindows() || !match) {
    record.patchApplicable = match;
    return;
  }
  std::u16string path64;
  (void)ReadPlayerPath(record, RegistryView::k64Bit, path64);
  // Redirection is bypassed because a 32-bit process asking for System32 would otherwise be given
  // the 32-bit folder and hash the wrong file. A missing 64-bit path leaves the hash empty, which
  // never matches, so no patch applies.
  std::string computed64 = path64.empty() ? std::string() : HashPlayerFile(path64, true);
  record.patchApplicable = HashesMatch(record.hash64, computed64);
}
