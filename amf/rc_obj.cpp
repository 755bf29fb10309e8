#include "amf/rc_obj.h"

#include <algorithm>
#include <new>

#include "amf/small_blocks.h"

namespace NativeAmf {

namespace {

RCObjObserver* g_observer = nullptr;

// Releasing never recurses: a value that holds another is freed by a loop, not by nested
// destructor calls, so that a chain of a million objects (each holding the one before) is freed on
// a small thread stack. Objects whose count reached zero and groups whose count reached zero wait
// in these lists; the outermost release on the thread drains them, and every release made by a
// destructor while it drains only adds to them. The lists are linked through the dead objects and
// groups themselves, so releasing never allocates.
thread_local RCObj* t_pendingObjects = nullptr;
thread_local CycleGroup* t_pendingGroups = nullptr;
thread_local bool t_draining = false;
// The group whose members' destructors are running. A member's destructor may release another
// member whose destructor has already run; such a release must be recognised by address alone,
// without reading the dead object.
thread_local const CycleGroup* t_tearingDown = nullptr;

bool BeingTornDown(const RCObj* object) {
  const CycleGroup* group = t_tearingDown;
  if (group == nullptr) {
    return false;
  }
  auto byObject = [](const CycleGroup::Member& member, const RCObj* key) {
    return member.object < key;
  };
  auto found = std::lower_bound(group->members.begin(), group->members.end(), object, byObject);
  return found != group->members.end() && found->object == object;
}

bool IsGroupLink(Word link) {
  return link != 0 && (link & 1) == 0;
}

// Moves a group's running total by n: the count holds NOT(total) while negative.
void Adjust(CycleGroup* group, int32_t n) {
  if (group->count >= 0) {
    group->count += n;
  } else {
    group->count -= n;
  }
}

void TearDown(CycleGroup* group) {
  std::sort(
      group->members.begin(), group->members.end(),
      [](const CycleGroup::Member& a, const CycleGroup::Member& b) { return a.object < b.object; });
  t_tearingDown = group;
  // Two phases: every member first drops what it holds (its destructor runs, which may release
  // other members), and only then is any member's memory returned, so no destructor ever reads
  // freed memory. Objects outside the group that the members let go of wait in the pending list;
  // none of them holds a member (whoever holds a member while the group is built joins it).
  for (CycleGroup::Member& member : group->members) {
    member.object->~RCObj();
  }
  t_tearingDown = nullptr;
  for (CycleGroup::Member& member : group->members) {
    RCObj::operator delete(member.block);
  }
  delete group;
}

// A dead object waits in the pending list linked through its groupLink, tagged odd so that it
// never reads as a group.
void Postpone(RCObj* object) {
  object->groupLink = reinterpret_cast<Word>(t_pendingObjects) | 1;
  t_pendingObjects = object;
}

void Postpone(CycleGroup* group) {
  // Releases and retains of its members do nothing from here on.
  group->count = -1;
  group->nextPending = t_pendingGroups;
  t_pendingGroups = group;
}

void Drain() {
  t_draining = true;
  for (;;) {
    if (RCObj* object = t_pendingObjects) {
      t_pendingObjects = reinterpret_cast<RCObj*>(object->groupLink & ~Word{1});
      delete object;
    } else if (CycleGroup* group = t_pendingGroups) {
      t_pendingGroups = group->nextPending;
      TearDown(group);
    } else {
      break;
    }
  }
  t_draining = false;
}

}  // namespace

RCObj::RCObj() {
  if (g_observer != nullptr) {
    g_observer->created(this);
  }
}

RCObj::~RCObj() {
  if (g_observer != nullptr) {
    g_observer->destroyed(this);
  }
}

void RCObj::setObserver(RCObjObserver* observer) {
  g_observer = observer;
}

void* RCObj::operator new(size_t size) {
  void* block = allocateBlock(size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  return block;
}

void* RCObj::operator new(size_t size, const std::nothrow_t&) noexcept {
  return allocateBlock(size);
}

void RCObj::operator delete(void* block) noexcept {
  freeBlock(block);
}

void RCObj::operator delete(void* block, const std::nothrow_t&) noexcept {
  freeBlock(block);
}

CycleGroup* groupOf(const RCObj* object) {
  if (object == nullptr || !IsGroupLink(object->groupLink)) {
    return nullptr;
  }
  return reinterpret_cast<CycleGroup*>(object->groupLink);
}

int32_t registrations(const RCObj* object) {
  if (object == nullptr || IsGroupLink(object->groupLink)) {
    return 0;
  }
  return static_cast<int32_t>(object->groupLink >> 1);
}

void retain(RCObj* object) {
  if (object == nullptr) {
    return;
  }
  ++object->refCount;
  CycleGroup* group = groupOf(object);
  if (group != nullptr && group->count >= 0) {
    ++group->count;
  }
}

void release(RCObj* object) {
  if (object == nullptr || BeingTornDown(object)) {
    return;
  }
  CycleGroup* group = groupOf(object);
  if (group == nullptr) {
    if (--object->refCount != 0) {
      return;
    }
    Postpone(object);
  } else {
    if (group->count <= 0 || --group->count != 0) {
      return;
    }
    Postpone(group);
  }
  if (!t_draining) {
    Drain();
  }
}

void joinGroup(CycleGroup* group, RCObj* object) {
  // Reserve first so that a failed allocation leaves the object untouched.
  group->members.push_back({object, dynamic_cast<void*>(object)});
  Adjust(group, registrations(object));
  object->groupLink = reinterpret_cast<Word>(group);
}

}  // namespace NativeAmf
