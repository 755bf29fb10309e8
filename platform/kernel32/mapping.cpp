/*
 * Turns an open file into read-only memory in two steps, both built on POSIX descriptors and mmap.
 * CreateFileMappingW checks the request and fixes the size, then keeps a duplicate of the file's
 * descriptor in a handle object; MapViewOfFile maps a range of that descriptor. Each view's length
 * is kept in one process-wide table under a mutex, because UnmapViewOfFile gets only the address
 * while munmap needs the length too. Views do not refer back to the mapping object, so the two can
 * be given up in either order.
 */
#include "platform/kernel32/mapping.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/kernel32/file_internal.h"
#include "platform/kernel32/handles.h"

namespace glint::platform {
namespace {

// Windows maps views on 64 KiB boundaries whatever the page size.
constexpr std::uint64_t kAllocationGranularity = 64 * 1024;

// Holds its own descriptor of the file, so that views can be made after the file handle closed.
class MappingObject : public KernelObject {
 public:
  MappingObject(int fd, std::uint64_t size, std::u16string name)
      : fd_(fd), size_(size), name_(std::move(name)) {}
  // Views outlive this close, since an mmap mapping does not depend on the descriptor it was made
  // from.
  ~MappingObject() override { ::close(fd_); }
  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  const std::u16string& name() const { return name_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::u16string name_;  // the file's name, for the fault plan
};

// Views by base address, for UnmapViewOfFile.
struct Views {
  std::mutex mutex;
  std::map<const void*, std::size_t> lengths;
};

Views& TheViews() {
  static Views* views = new Views();
  return *views;
}

HANDLE FailWith(DWORD error) {
  SetLastError(error);
  return nullptr;
}

// The cast comes first because shifting a 32-bit value by 32 is undefined. High 1 and low 0x10
// give 0x100000010.
std::uint64_t Join(DWORD high, DWORD low) {
  return (static_cast<std::uint64_t>(high) << 32) | low;
}

}  // namespace
}  // namespace glint::platform

using namespace glint::platform;

HANDLE CreateFileMappingW(HANDLE file,
                          SECURITY_ATTRIBUTES*,
                          DWORD protect,
                          DWORD maximum_size_high,
                          DWORD maximum_size_low,
                          LPCWSTR name) {
  auto object = LookupHandleAs<FileObject>(file);
  if (!object || object->is_directory())
    return FailWith(ERROR_INVALID_HANDLE);
  if (FaultCall("CreateFileMappingW", object->host_path().filename().u16string()))
    return nullptr;
  if (name != nullptr)
    return FailWith(ERROR_NOT_SUPPORTED);
  if (protect != PAGE_READONLY)
    return FailWith(ERROR_INVALID_PARAMETER);
  if (!object->CanRead())
    return FailWith(ERROR_ACCESS_DENIED);
  object->SyncPosition();
  struct stat info {};
  if (::fstat(object->fd(), &info) != 0)
    return FailWith(ERROR_INVALID_HANDLE);
  std::uint64_t file_size = static_cast<std::uint64_t>(info.st_size);
  std::uint64_t size = Join(maximum_size_high, maximum_size_low);
  // The size is settled here once; later changes to the file's length do not alter what
  // MapViewOfFile checks against.
  if (size == 0) {
    if (file_size == 0)
      return FailWith(ERROR_FILE_INVALID);
    size = file_size;
  }
  if (size > file_size)
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);  // a read-only mapping cannot grow the file
  int fd = ::dup(object->fd());
  if (fd < 0)
    return FailWith(ERROR_TOO_MANY_OPEN_FILES);
  return AllocateHandle(
      std::make_shared<MappingObject>(fd, size, object->host_path().filename().u16string()));
}

void* MapViewOfFile(HANDLE mapping,
                    DWORD desired_access,
                    DWORD offset_high,
                    DWORD offset_low,
                    SIZE_T bytes) {
  auto object = LookupHandleAs<MappingObject>(mapping);
  if (!object)
    return FailWith(ERROR_INVALID_HANDLE);
  if (FaultCall("MapViewOfFile", object->name()))
    return nullptr;
  if ((desired_access & FILE_MAP_WRITE) != 0)
    return FailWith(ERROR_ACCESS_DENIED);
  std::uint64_t offset = Join(offset_high, offset_low);
  if (offset % kAllocationGranularity != 0)
    return FailWith(ERROR_MAPPED_ALIGNMENT);
  // Testing the offset first keeps the subtraction from wrapping, and offset + bytes is never
  // formed, so it cannot overflow. With a size of 100000 and an offset of 65536, 34464 bytes
  // remain: that many, or 0, is accepted and 34465 is refused.
  if (offset >= object->size() || bytes > object->size() - offset)
    return FailWith(ERROR_INVALID_PARAMETER);
  std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(object->size() - offset);
  void* view =
      ::mmap(nullptr, length, PROT_READ, MAP_SHARED, object->fd(), static_cast<off_t>(offset));
  if (view == MAP_FAILED)
    return FailWith(ERROR_NOT_ENOUGH_MEMORY);
  Views& views = TheViews();
  std::lock_guard lock(views.mutex);
  views.lengths[view] = length;
  return view;
}

BOOL UnmapViewOfFile(const void* base_address) {
  Views& views = TheViews();
  std::size_t length = 0;
  {
    std::lock_guard lock(views.mutex);
    auto found = views.lengths.find(base_address);
    if (found == views.lengths.end()) {
      SetLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = found->second;
    // The entry goes before munmap: once the range is unmapped, another thread's mmap may get the
    // same address, and a late erase would drop that new view's entry.
    views.lengths.erase(found);
  }
  ::munmap(const_cast<void*>(base_address), length);
  return TRUE;
}
