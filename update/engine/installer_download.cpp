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
#include "update/engine/whole_download_check.h"

namespace {

constexpr std::size_t kMaxPath = 259;
// The received file is read back for verification in pieces of this size.
constexpr DWORD kVerifyPieceSize = 1 << 20;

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

// The private folder's files: what was received, and the content taken out of it while it is
// verified. Neither is ever under the installer's name.
struct DownloadFiles {
  std::u16string folder;
  std::u16string received;
  std::u16string content;
};

// Deletes what the download left in its private folder and the folder itself (warnings 1414,
// 1415), keeping the last error of the failure that led here for the caller's log line. The
// content file is there only when it was not moved into place.
void RemoveDownload(const DownloadFiles& files) {
  DWORD error = GetLastError();
  if (!DeleteFileW(ApiText(files.received)))
    LogCode(LogLevel::kWarning, 1414);
  if (!files.content.empty())
    (void)DeleteFileW(ApiText(files.content));
  if (!RemoveDirectoryW(ApiText(files.folder)))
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
    RemoveDownload(DownloadFiles{folder, received, u""});
    return false;
  }
  if (!CloseHandle(file))
    LogCode(LogLevel::kWarning, 1413);
  http.Close();
  return true;
}

// Owns a file handle; Close reports whether the close succeeded.
class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  ~FileHandle() { (void)Close(); }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  HANDLE get() const { return handle_; }
  [[nodiscard]] bool Close() {
    if (handle_ == INVALID_HANDLE_VALUE)
      return true;
    DWORD error = GetLastError();
    bool closed = CloseHandle(handle_) != FALSE;
    handle_ = INVALID_HANDLE_VALUE;
    if (closed)
      SetLastError(error);
    return closed;
  }

 private:
  HANDLE handle_;
};

// Where the decoder's content goes: the content file. A failed write is remembered so that the
// caller logs it as a write failure (1216), not as a refused message; any call at all, so that
// the caller can tell a decoder that streams from one that does not.
struct ContentSink {
  HANDLE file = INVALID_HANDLE_VALUE;
  bool write_failed = false;
  bool called = false;
};

BOOL WINAPI WriteContent(const void* argument, BYTE* data, DWORD length, BOOL) {
  auto* sink = static_cast<ContentSink*>(const_cast<void*>(argument));
  sink->called = true;
  DWORD written = 0;
  if (length > 0 &&
      (!WriteFile(sink->file, data, length, &written, nullptr) || written != length)) {
    sink->write_failed = true;
    return FALSE;
  }
  return TRUE;
}

// Feeds the received file to the decoder in pieces; the content reaches the sink as it is
// decoded. False after logging 1216 (the sink's write) or 1217 (reading or decoding).
bool DecodeReceived(HANDLE received, DownloadVerifier& verifier, const ContentSink& sink) {
  std::unique_ptr<BYTE[]> piece(new (std::nothrow) BYTE[kVerifyPieceSize]);
  LARGE_INTEGER size{};
  if (!piece) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    LogLastError(1217);
    return false;
  }
  if (!GetFileSizeEx(received, &size)) {
    LogLastError(1217);
    return false;
  }
  std::uint64_t left = static_cast<std::uint64_t>(size.QuadPart);
  do {
    DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(left, kVerifyPieceSize));
    DWORD got = 0;
    BOOL read = ReadFile(received, piece.get(), want, &got, nullptr);
    if (!read || got != want) {
      if (read)
        SetLastError(ERROR_HANDLE_EOF);  // the file ended before its size said it would
      LogLastError(1217);
      return false;
    }
    left -= got;
    if (!verifier.UpdateStreamedMessage(piece.get(), got, left == 0)) {
      LogLastError(sink.write_failed ? 1216 : 1217);
      return false;
    }
  } while (left > 0);
  return true;
}

// True when the system's decoder took the whole message, accepted as complete, without handing
// out any of its content (not even an empty last piece) though it reports holding some: it does
// not stream (Wine's crypt32), and its streamed signature check cannot be relied on either. The
// download is then verified whole instead, as fully; nothing was written to the content file.
// The signal is taken before any check has given a verdict, and only from a decode that
// succeeded, so a refusal is never a reason to try the other way.
bool DecoderDidNotStream(const ContentSink& sink, DownloadVerifier& verifier) {
  return !sink.called && verifier.StreamedMessageHoldsContent();
}

// Verifies the received file piece by piece, writing its content to a file of the private
// folder, and only once signature and chain are accepted moves that file into place as the
// installer. Nothing unverified ever carries the installer's name; memory use does not grow
// with the download's size, unless the system's decoder does not stream (then the file is
// mapped and verified whole, the content written from the mapping to the same file).
bool VerifyAndWriteInstaller(DownloadFiles& files) {
  FileHandle received(CreateFileW(ApiText(files.received), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!received.valid()) {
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
  files.content = (files.folder + u"\\content.tmp").substr(0, kMaxPath);
  FileHandle content(CreateFileW(ApiText(files.content), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!content.valid()) {
    LogLastError(1215);
    return false;
  }
  ContentSink sink{content.get(), false};
  if (!verifier->OpenStreamedMessage(&WriteContent, &sink)) {
    LogLastError(1217);
    return false;
  }
  if (!DecodeReceived(received.get(), *verifier, sink))
    return false;
  if (DecoderDidNotStream(sink, *verifier)) {
    if (!VerifyWholeAndWriteContent(received.get(), *verifier, content.get()))
      return false;
  } else if (!verifier->VerifyStreamedMessage()) {
    LogLastError(1217);
    return false;
  }
  if (!content.Close())
    LogCode(LogLevel::kWarning, 1417);
  if (!MoveFileExW(ApiText(files.content), ApiText(kInstallerFileName),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
    LogLastError(1215);
    // A move across volumes copies: a copy cut short must not stay where the launch step, or
    // someone, could start it.
    DWORD error = GetLastError();
    (void)DeleteFileW(ApiText(kInstallerFileName));
    SetLastError(error);
    return false;
  }
  return true;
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
  DownloadFiles files;
  if (!ReceiveDownload(http, files.received, files.folder))
    return false;
  // The private folder and everything in it go whatever the outcome (warnings 1414, 1415).
  bool written = VerifyAndWriteInstaller(files);
  RemoveDownload(files);
  return written;
}
