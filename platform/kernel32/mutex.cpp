// Mutexes. A named mutex lives in two files below the machine's lock folder: holding a shared
// flock on "<name>.ref" is what keeps the object in existence (every process with a handle holds
// one; the kernel drops it when the process ends), and an open-file-description lock on
// "<name>.own" is its ownership across processes. The .own file records "held" while some
// thread owns the mutex and "free" after a release, so the next owner can tell that the last one
// ended without releasing it (WAIT_ABANDONED). Within a process all handles of one name share one
// object, which also tracks the owning thread and its recursion count.
#include "platform/kernel32/mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/kernel32/error.h"
#include "platform/kernel32/handles.h"
#include "platform/kernel32/wait_internal.h"
#include "platform/machine/fault_plan.h"
#include "platform/machine/machine.h"
#include "platform/text.h"

namespace glint::platform {
namespace {

constexpr char kHeld[] = "held";
constexpr char kFree[] = "free";

// Ownership lock of the .own file, whole file, never blocking.
bool LockOwnership(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

void WriteState(int fd, const char* state) {
  (void)::ftruncate(fd, 0);
  (void)::pwrite(fd, state, 4, 0);
}

bool ReadStateHeld(int fd) {
  char buffer[4] = {};
  return ::pread(fd, buffer, 4, 0) == 4 && std::string(buffer, 4) == kHeld;
}

class MutexObject : public KernelObject {
 public:
  MutexObject(int ref_fd, int own_fd) : ref_fd_(ref_fd), own_fd_(own_fd) {}
  ~MutexObject() override {
    // Ownership first, existence last, so that a new creator never sees a stale owner.
    if (own_fd_ >= 0)
      ::close(own_fd_);
    if (ref_fd_ >= 0)
      ::close(ref_fd_);
  }
  bool IsWaitable() const override { return true; }
  // A named mutex is also released by other processes of the machine.
  bool ChangesElsewhere() const override { return own_fd_ >= 0; }
  // Called under the wait lock. A named mutex's cross-process lock is taken here already; the
  // satisfied wait that follows at once makes the thread its owner.
  bool IsSignaled() override {
    DWORD me = GetCurrentThreadId();
    if (owner_ == me)
      return true;
    if (owner_ != 0)
      return false;
    return own_fd_ < 0 || LockOwnership(own_fd_, F_WRLCK);
  }
  void OnWaitSatisfied() override {
    DWORD me = GetCurrentThreadId();
    if (owner_ == me) {
      ++count_;
      return;
    }
    owner_ = me;
    count_ = 1;
    if (own_fd_ >= 0) {
      abandoned_ = ReadStateHeld(own_fd_);
      WriteState(own_fd_, kHeld);
    }
  }
  bool TakeAbandoned() override {
    bool abandoned = abandoned_;
    abandoned_ = false;
    return abandoned;
  }
  // Under the wait lock.
  bool Release() {
    if (owner_ != GetCurrentThreadId() || count_ == 0)
      return false;
    if (--count_ == 0) {
      owner_ = 0;
      if (own_fd_ >= 0) {
        WriteState(own_fd_, kFree);
        (void)LockOwnership(own_fd_, F_UNLCK);
      }
    }
    return true;
  }

 private:
  int ref_fd_;
  int own_fd_;
  DWORD owner_ = 0;  // emulated thread id; 0 when free. Guarded by the wait lock.
  DWORD count_ = 0;
  bool abandoned_ = false;
};

// This process's named objects, so that all its handles of one name share one object.
struct NameTable {
  std::mutex mutex;
  std::map<std::pair<std::uint64_t, std::u16string>, std::weak_ptr<MutexObject>> objects;
};

NameTable& Names() {
  static auto* table = new NameTable();
  return *table;
}

std::string FileStem(const std::u16string& name) {
  static const char kHex[] = "0123456789abcdef";
  std::string stem = "mutex-";
  for (unsigned char c : ToUtf8(name)) {
    stem += kHex[c >> 4];
    stem += kHex[c & 15];
  }
  return stem;
}

int OpenLockFile(const std::string& file) {
  std::filesystem::path path = machine::Root() / "locks" / file;
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
}

enum class Found { kExisting, kCreated, kAbsent, kFailed };

// Finds the mutex of `name` on the machine, or creates it when `create` is set.
Found FindNamed(const std::u16string& name, bool create, std::shared_ptr<MutexObject>& object) {
  NameTable& table = Names();
  std::lock_guard lock(table.mutex);
  auto key = std::make_pair(machine::Generation(), name);
  if (auto it = table.objects.find(key); it != table.objects.end()) {
    if ((object = it->second.lock()))
      return Found::kExisting;
  }
  machine::MachineLock names("mutex-names");
  std::string stem = FileStem(name);
  int ref_fd = OpenLockFile(stem + ".ref");
  int own_fd = ref_fd < 0 ? -1 : OpenLockFile(stem + ".own");
  if (own_fd < 0) {
    if (ref_fd >= 0)
      ::close(ref_fd);
    return Found::kFailed;
  }
  // Nobody holds the existence lock: no process has the mutex, so it does not exist.
  bool exists = ::flock(ref_fd, LOCK_EX | LOCK_NB) != 0;
  if (!exists && !create) {
    ::close(own_fd);
    ::close(ref_fd);
    return Found::kAbsent;
  }
  if (!exists)
    WriteState(own_fd, kFree);
  (void)::flock(ref_fd, LOCK_SH);
  object = std::make_shared<MutexObject>(ref_fd, own_fd);
  table.objects[key] = object;
  return exists ? Found::kExisting : Found::kCreated;
}

}  // namespace
}  // namespace glint::platform

using glint::platform::Found;
using glint::platform::MutexObject;

HANDLE CreateMutexW(SECURITY_ATTRIBUTES*, BOOL initial_owner, LPCWSTR name) {
  std::u16string text = name != nullptr ? std::u16string(name) : std::u16string();
  if (auto error = glint::machine::CheckFault("CreateMutexW", text)) {
    SetLastError(*error);
    return nullptr;
  }
  if (text.size() > MAX_PATH) {
    SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return nullptr;
  }
  std::shared_ptr<MutexObject> object;
  Found found = Found::kCreated;
  if (text.empty())
    object = std::make_shared<MutexObject>(-1, -1);
  else
    found = glint::platform::FindNamed(text, true, object);
  if (found == Found::kFailed) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (found == Found::kCreated && initial_owner) {
    auto& state = glint::platform::GetWaitState();
    std::lock_guard lock(state.mutex);
    if (object->IsSignaled())
      object->OnWaitSatisfied();
    (void)object->TakeAbandoned();
  }
  HANDLE handle = glint::platform::AllocateHandle(object);
  SetLastError(found == Found::kExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
  return handle;
}

HANDLE OpenMutexW(DWORD, BOOL, LPCWSTR name) {
  if (name == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string text(name);
  if (auto error = glint::machine::CheckFault("OpenMutexW", text)) {
    SetLastError(*error);
    return nullptr;
  }
  std::shared_ptr<MutexObject> object;
  switch (glint::platform::FindNamed(text, false, object)) {
    case Found::kAbsent:
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    case Found::kFailed:
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    default:
      return glint::platform::AllocateHandle(object);
  }
}

BOOL ReleaseMutex(HANDLE mutex) {
  auto object = glint::platform::LookupHandleAs<MutexObject>(mutex);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto& state = glint::platform::GetWaitState();
  std::lock_guard lock(state.mutex);
  if (!object->Release()) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  state.changed.notify_all();
  return TRUE;
}
