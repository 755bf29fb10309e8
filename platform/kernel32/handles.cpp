#include "platform/kernel32/handles.h"

#include <mutex>
#include <unordered_map>

#include "platform/kernel32/error.h"
#include "platform/kernel32/wait_internal.h"

namespace glint::platform {
namespace {

struct HandleTable {
  std::mutex mutex;
  std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects;
  // Windows handle values are multiples of four; starting high keeps them clear of small
  // integers that a bug might pass as a handle.
  std::uintptr_t next = 0x1000;
};

HandleTable& Table() {
  static HandleTable* table = new HandleTable();  // outlives static destructors of other units
  return *table;
}

}  // namespace

HANDLE AllocateHandle(std::shared_ptr<KernelObject> object) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  std::uintptr_t value = table.next;
  table.next += 4;
  table.objects.emplace(value, std::move(object));
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> LookupHandle(HANDLE handle) {
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == table.objects.end() ? nullptr : it->second;
}

bool ReleaseHandle(HANDLE handle) {
  std::shared_ptr<KernelObject> released;  // destroyed outside the lock
  auto& table = Table();
  std::lock_guard lock(table.mutex);
  auto it = table.objects.find(reinterpret_cast<std::uintptr_t>(handle));
  if (it == table.objects.end())
    return false;
  released = std::move(it->second);
  table.objects.erase(it);
  return true;
}

void NotifyWaiters() {
  WaitState& state = GetWaitState();
  std::lock_guard lock(state.mutex);
  state.changed.notify_all();
}

}  // namespace glint::platform

BOOL CloseHandle(HANDLE handle) {
  if (!glint::platform::ReleaseHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
