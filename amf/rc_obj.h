// RCObj, the reference-counted base of every decoded complex value, and cycle groups: objects
// that refer to one another in a cycle are owned as one unit, so cyclic input neither leaks nor
// is freed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "amf/hash_tables.h"

namespace NativeAmf {

class RCObj;

// Test hook: told about every RCObj construction and destruction. Not used by the library.
class RCObjObserver {
 public:
  virtual ~RCObjObserver() = default;
  virtual void created(RCObj* object) = 0;
  virtual void destroyed(RCObj* object) = 0;
};

class RCObj {
 public:
  RCObj();
  RCObj(const RCObj&) = delete;
  RCObj& operator=(const RCObj&) = delete;
  virtual ~RCObj();

  // References held on the object. Meaningless once the object has joined a cycle group; the
  // group's count decides its life from then on.
  int32_t refCount = 0;
  // 0: never registered, not in a group; odd 2n + 1: registered n times in reference lookups;
  // even and not 0: the object's CycleGroup.
  Word groupLink = 0;

  static void setObserver(RCObjObserver* observer);

  // Every complex value is stored in the library's small-block storage (small_blocks.h); a
  // subclass allocated by anyone with new is too, and must therefore need no more alignment than
  // operator new gives (16 bytes). Destruction frees through operator delete.
  static void* operator new(size_t size);
  static void* operator new(size_t size, const std::nothrow_t&) noexcept;
  static void* operator new(size_t, void* where) noexcept { return where; }
  static void operator delete(void* block) noexcept;
  static void operator delete(void* block, const std::nothrow_t&) noexcept;
  static void operator delete(void*, void*) noexcept {}
};

// A set of objects that are owned as one unit. While it is being built during one decode its
// count holds the bitwise NOT of the running total (negative); once sealed it is the total (0 or
// more); during teardown it is -1.
struct CycleGroup {
  struct Member {
    RCObj* object;
    void* block;  // start of the object's allocation, taken while the object was whole
  };
  int32_t count = -1;
  std::vector<Member> members;
  CycleGroup* nextPending = nullptr;  // while it waits to be torn down
};

// The object's group, or null when it is in none.
CycleGroup* groupOf(const RCObj* object);
// How often the object is registered in reference lookups (0 once it is in a group).
int32_t registrations(const RCObj* object);

// One more reference; a sealed group (count 0 or more) counts it too.
void retain(RCObj* object);
// One reference less. Outside a group the object is deleted at 0; in a sealed group the group's
// count drops and the whole group is torn down at 0. Does nothing for a group whose count is 0
// or less (under construction or being torn down). Never recurses and never allocates: what the
// freed objects held is freed by a loop in the outermost release of the thread, before it
// returns.
void release(RCObj* object);

// Adds `object` to `group` (joining after construction started), moving the running total by
// the object's registration count.
void joinGroup(CycleGroup* group, RCObj* object);

}  // namespace NativeAmf
