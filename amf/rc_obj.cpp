#include "amf/rc_obj.h"

#include <algorithm>
#include <new>

#include "amf/small_blocks.h"

namespace NativeAmf {

namespace {

RCObjObserver* g_observer = nullptr;

// Groups whose members' destructors are running on this thread, innermost last. A member's
// destructor may release another member whose destructor has already run; such a release must
// be recognised by address alone, without reading the dead object.
thread_local std::vector<const CycleGroup*> t_tearingDown;

bool BeingTornDown(const RCObj* object) {
  auto byObject = [](const CycleGroup::Member& member, const RCObj* key) {
    return member.object < key;
  };
  for (const CycleGroup* group : t_tearingDown) {
    auto found = std::lower_bound(group->members.begin(), group->members.end(), object, byObject);
    if (found != group->members.end() && found->object == object) {
      return true;
    }
  }
  return false;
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
  // Releases made by members on one another during the teardown must do nothing.
  group->count = -1;
  std::sort(
      group->members.begin(), group->members.end(),
      [](const CycleGroup::Member& a, const CycleGroup::Member& b) { return a.object < b.object; });
  t_tearingDown.push_back(group);
  // Two phases: every member first drops what it holds (its destructor runs, which may release
  // other members), and only then is any member's memory returned, so no destructor ever reads
  // freed memory.
  for (CycleGroup::Member& member : group->members) {
    member.object->~RCObj();
  }
  t_tearingDown.erase(std::find(t_tearingDown.begin(), t_tearingDown.end(), group));
  for (CycleGroup::Member& member : group->members) {
    RCObj::operator delete(member.block);
  }
  delete group;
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
  if (object == nullptr || (!t_tearingDown.empty() && BeingTornDown(object))) {
    return;
  }
  CycleGroup* group = groupOf(object);
  if (group == nullptr) {
    if (--object->refCount == 0) {
      delete object;
    }
    return;
  }
  if (group->count <= 0) {
    return;
  }
  if (--group->count == 0) {
    TearDown(group);
  }
}

void joinGroup(CycleGroup* group, RCObj* object) {
  // Reserve first so that a failed allocation leaves the object untouched.
  group->members.push_back({object, dynamic_cast<void*>(object)});
  Adjust(group, registrations(object));
  object->groupLink = reinterpret_cast<Word>(group);
}

}  // namespace NativeAmf
