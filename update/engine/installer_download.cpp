#include "update/engine/installer_download.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "common/api_text.h"
#include "common/install_log.h"
#include "platform/allocation_faults.h"
#include "platform/windows.h"
#include "update/engine/download_verifier.h"
#include "update/engine/update_run_context.h"

namespace {

constexpr std::size_t kMaxPath = 259;

// Closes the WinHTTP handles of one download in reverse order of opening.
struct HttpHandles {
  HINTERNET session = nullptr;
  HINTERNET connection = nullptr;
  HINTERNET request = nullptr;
  HttpHandles() = default;
  HttpHandles(const HttpHandles&) = delete;
  HttpHandles& operator=(const HttpHandles&) = delete;
  ~HttpHandles() { Close(); }
  void Close() {
    for (HINTERNET* handle : {&request, &connection, &session}) {
      if (*handle != nullptr)
        WinHttpCloseHandle(*handle);
      *handle = nullptr;
    }
  }
};

int StartCode(const EditionUpdateInfo& record) {
  switch (record.edition) {
    case PlayerEdition::kActiveX:
      return record.patchApplicable ? 1636 : 1600;
    case PlayerEdition::kPlugin:
      return record.patchApplicable ? 1637 : 1601;
    default:
      return record.patchApplicable ? 1638 : 1635;
  }
}

bool SendRequest(const std::u16string& path, HttpHandles& http) {
  http.session = WinHttpOpen(ApiText(u"Download Glint Player Installer/1.0"),
                             WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
  if (http.session != nullptr)
    http.connection = WinHttpConnect(http.session, ApiText(ServerDomain()), 443, 0);
  if (http.connection != nullptr)
    http.request =
        WinHttpOpenRequest(http.connection, ApiText(u"GET"), ApiText(path), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  bool ok = http.request != nullptr &&
            WinHttpSendRequest(http.request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                               WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
            WinHttpReceiveResponse(http.request, nullptr);
  if (!ok)
    LogLastError(1214);
  return ok;
}

// The private download folder: the temporary folder followed by a fresh braced GUID, or by a
// unique "GPI" temporary-file name when no GUID can be made.
bool NamePrivateFolder(const std::u16string& temp, std::u16string& folder) {
  GUID guid{};
  WCHAR text[64] = {};
  if (SUCCEEDED(CoCreateGuid(&guid))) {
    int length = StringFromGUID2(guid, text, 64);
    if (length > 0) {
      folder = (temp + FromApi(text)).substr(0, kMaxPath);
      return true;
    }
    LogCode(LogLevel::kWarning, 1425);
  }
  LogCode(LogLevel::kWarning, 1426);
  WCHAR unique[MAX_PATH] = {};
  if (GetTempFileNameW(ApiText(temp), ApiText(u"GPI"), 0, unique) == 0) {
    LogLastError(1203);
    return false;
  }
  if (!DeleteFileW(unique)) {
    LogLastError(1205);
    return false;
  }
  folder = FromApi(unique).substr(0, kMaxPath);
  return true;
}

// Deletes the received file and its private folder (warnings 1414, 1415), keeping the last
// error of the failure that led here for the caller's log line.
void RemoveDownload(const std::u16string& received, const std::u16string& folder) {
  DWORD error = GetLastError();
  if (!DeleteFileW(ApiText(received)))
    LogCode(LogLevel::kWarning, 1414);
  if (!RemoveDirectoryW(ApiText(folder)))
    LogCode(LogLevel::kWarning, 1415);
  SetLastError(error);
}

bool ReceiveInto(HINTERNET request, HANDLE file) {
  DWORD available = 0;
  do {
    if (!WinHttpQueryDataAvailable(request, &available)) {
      LogLastError(1209);
      return false;
    }
    std::unique_ptr<unsigned char[]> buffer;
    if (!glint::machine::AllocationFails("ReceiveBuffer"))
      buffer.reset(new (std::nothrow) unsigned char[available + 1]);
    if (!buffer) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      LogLastError(1210);
      return false;
    }
    DWORD read = 0;
    if (!WinHttpReadData(request, buffer.get(), available, &read)) {
      LogLastError(1211);
      return false;
    }
    DWORD written = 0;
    if (!WriteFile(file, buffer.get(), read, &written, nullptr) || written != read) {
      LogLastError(1212);
      return false;
    }
  } while (available > 0);
  return true;
}

// Receives the response into "gpi.tmp" of a new private folder, whose paths it sets.
bool ReceiveDownload(HttpHandles& http, std::u16string& received, std::u16string& folder) {
  WCHAR temp_buffer[MAX_PATH] = {};
  DWORD temp_length = GetTempPathW(MAX_PATH, temp_buffer);
  if (temp_length == 0 || temp_length >= MAX_PATH) {
    LogLastError(1201);
    return false;
  }
  if (!NamePrivateFolder(FromApi(temp_buffer, temp_length), folder))
    return false;
  if (!CreateDirectoryW(ApiText(folder), nullptr)) {
    LogLastError(1206);
    return false;
  }
  received = (folder + u"\\gpi.tmp").substr(0, kMaxPath);
  HANDLE file = CreateFileW(ApiText(received), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogLastError(1207);
    (void)RemoveDirectoryW(ApiText(folder));  // the empty private folder goes too
    return false;
  }
  if (!ReceiveInto(http.request, file)) {
    // A partial download is of no use to anyone, and on a full disk it would keep the disk
    // full (the run's own state could then not be written): it goes, with its folder.
    CloseHandle(file);
    RemoveDownload(received, folder);
    return false;
  }
  if (!CloseHandle(file))
    LogCode(LogLevel::kWarning, 1413);
  http.Close();
  return true;
}

// A whole file seen read-only as memory: the received download is verified where it lies, and
// the installer is written from its place in it, so the process never holds a copy of either.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (view_ != nullptr)
      UnmapViewOfFile(view_);
    if (mapping_ != nullptr)
      CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE)
      CloseHandle(file_);
  }
  // False with the last error of the failed call; an empty file fails (ERROR_FILE_INVALID), as
  // reading it whole would.
  [[nodiscard]] bool Open(const std::u16string& path) {
    file_ = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
    LARGE_INTEGER size{};
    if (file_ == INVALID_HANDLE_VALUE || !GetFileSizeEx(file_, &size))
      return false;
    if (static_cast<std::uint64_t>(size.QuadPart) > 0xFFFFFFFFu) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // the signature check takes a 32-bit length
      return false;
    }
    mapping_ = CreateFileMappingW(file_, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_ != nullptr)
      view_ = static_cast<const BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    size_ = static_cast<DWORD>(size.QuadPart);
    return view_ != nullptr;
  }
  const BYTE* data() const { return view_; }
  DWORD size() const { return size_; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  const BYTE* view_ = nullptr;
  DWORD size_ = 0;
};

bool WriteInstaller(const BYTE* content, DWORD length) {
  HANDLE file = CreateFileW(ApiText(kInstallerFileName), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogLastError(1215);
    return false;
  }
  DWORD written = 0;
  if (!WriteFile(file, content, length, &written, nullptr) || written != length) {
    LogLastError(1216);
    CloseHandle(file);
    // A cut-short installer must not stay where the launch step, or someone, could start it.
    (void)DeleteFileW(ApiText(kInstallerFileName));
    return false;
  }
  if (!CloseHandle(file))
    LogCode(LogLevel::kWarning, 1417);
  return true;
}

// Verifies the received file where it lies and writes its content as the installer. A file that
// cannot be mapped fails the signature check (1217), as an unreadable one always has.
bool VerifyAndWriteInstaller(const std::u16string& received) {
  MappedFile message;
  if (!message.Open(received)) {
    LogLastError(1217);
    return false;
  }
  std::unique_ptr<DownloadVerifier> verifier;
  if (!glint::machine::AllocationFails("DownloadVerifier"))
    verifier.reset(new (std::nothrow) DownloadVerifier());
  if (!verifier) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1217);
    return false;
  }
  DownloadVerifier::SignedContent content;
  if (!verifier->VerifySignedMessage(message.data(), message.size(), content)) {
    LogLastError(1217);
    return false;
  }
  return WriteInstaller(content.data, content.length);
}

}  // namespace

bool ReadWholeFile(const std::u16string& path, std::vector<unsigned char>& bytes) {
  bytes.clear();
  HANDLE file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0;
  if (ok) {
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD read = 0;
      DWORD want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
      ok = ReadFile(file, bytes.data() + done, want, &read, nullptr) && read > 0;
      done += read;
    }
  }
  CloseHandle(file);
  if (!ok)
    bytes.clear();
  return ok;
}

bool DownloadInstaller(const EditionUpdateInfo& record) {
  LogCode(LogLevel::kInfo, StartCode(record));
  const std::u16string& path = record.patchApplicable ? record.patchPath : record.installerPath;
  HttpHandles http;
  if (!SendRequest(path, http))
    return false;
  std::u16string received, folder;
  if (!ReceiveDownload(http, received, folder))
    return false;
  // The received file is kept until its content has been written (it is the only copy), then
  // removed with its folder whatever the outcome (warnings 1414, 1415).
  bool written = VerifyAndWriteInstaller(received);
  RemoveDownload(received, folder);
  return written;
}
