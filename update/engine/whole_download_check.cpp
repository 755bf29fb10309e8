#include "update/engine/whole_download_check.h"

#include <cstdint>

#include "common/install_log.h"
#include "update/engine/download_verifier.h"

namespace {

// A whole open file seen read-only as memory: the download is verified where it lies and the
// content written from its place in it, so the process never holds a copy of either.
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
  }
  // False with the last error of the failed call. The file is the handle already open, not its
  // path again: what is checked is the file that was read.
  [[nodiscard]] bool Open(HANDLE file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file, &size))
      return false;
    if (static_cast<std::uint64_t>(size.QuadPart) > 0xFFFFFFFFu) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // the signature check takes a 32-bit length
      return false;
    }
    mapping_ = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping_ != nullptr)
      view_ = static_cast<const BYTE*>(MapViewOfFile(mapping_, FILE_MAP_READ, 0, 0, 0));
    size_ = static_cast<DWORD>(size.QuadPart);
    return view_ != nullptr;
  }
  const BYTE* data() const { return view_; }
  DWORD size() const { return size_; }

 private:
  HANDLE mapping_ = nullptr;
  const BYTE* view_ = nullptr;
  DWORD size_ = 0;
};

}  // namespace

bool VerifyWholeAndWriteContent(HANDLE received, DownloadVerifier& verifier, HANDLE content) {
  MappedFile message;
  if (!message.Open(received)) {
    LogLastError(1217);
    return false;
  }
  DownloadVerifier::SignedContent signed_content;
  if (!verifier.VerifySignedMessage(message.data(), message.size(), signed_content)) {
    LogLastError(1217);
    return false;
  }
  DWORD written = 0;
  if (!WriteFile(content, signed_content.data, signed_content.length, &written, nullptr) ||
      written != signed_content.length) {
    LogLastError(1216);
    return false;
  }
  return true;
}
