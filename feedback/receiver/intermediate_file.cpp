#include "feedback/receiver/intermediate_file.h"

#include <cstring>

#include "common/api_text.h"
#include "common/held_entry.h"

IntermediateFile::~IntermediateFile() {
  Close();
}

namespace {

// "X:\folder...\name": a file name inside a named folder of a drive. Anything else (a folder
// that could not be had gives "\name") would put the file where nobody processes it.
bool IsInNamedFolder(const std::u16string& path) {
  std::size_t slash = path.rfind(u'\\');
  return path.size() > 3 && path[1] == u':' && path[2] == u'\\' && slash != std::u16string::npos &&
         slash > 2 && slash + 1 < path.size();
}

}  // namespace

bool IntermediateFile::Create(const std::u16string& path) {
  if (!IsInNamedFolder(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  // Share mode 0: while this handle is open, every other open of the file fails with a sharing
  // violation, which is how processing tells the file of an open connection from a finished one.
  // CREATE_NEW: a fresh name is never an existing file, and a link planted under it is never
  // written through.
  // DELETE access: a file that must go is deleted through this handle, so it is the file this
  // connection wrote whatever its name leads to by then.
  HANDLE handle = CreateFileW(ApiText(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE)
    return false;
  handle_ = handle;
  path_ = path;
  buffer_.reserve(kBufferSize);
  return true;
}

bool IntermediateFile::WriteAll(const char* bytes, std::size_t length) {
  std::size_t done = 0;
  while (done < length) {
    DWORD written = 0;
    if (!WriteFile(handle_, bytes + done, static_cast<DWORD>(length - done), &written, nullptr) ||
        written == 0)
      return false;
    done += written;
  }
  return true;
}

bool IntermediateFile::Flush() {
  bool ok = WriteAll(buffer_.data(), buffer_.size());
  buffer_.clear();
  return ok;
}

bool IntermediateFile::Append(const char* bytes, std::size_t length) {
  if (!is_open())
    return false;
  stored_ += length;
  if (buffer_.size() + length > kBufferSize && !Flush())
    return false;
  if (length >= kBufferSize)
    return WriteAll(bytes, length);  // a block as large as the buffer goes straight through
  buffer_.insert(buffer_.end(), bytes, bytes + length);
  return true;
}

bool IntermediateFile::Close() {
  if (!is_open())
    return true;
  bool ok = Flush();
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  buffer_ = std::vector<char>();
  return ok;
}

void IntermediateFile::Remove() {
  buffer_ = std::vector<char>();
  if (!is_open()) {
    if (!path_.empty())
      (void)DeleteHeldEntry(path_);
    return;
  }
  (void)DeleteThroughHandle(handle_);
  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}
