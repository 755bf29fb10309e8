// Mutexes: creation and opening by name, ownership by thread with recursion, and a named mutex
// left abandoned by a process that ended while owning it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/machine/machine.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

class MutexTest : public MachineTest {};

// What another thread's wait of `timeout` returns; it releases what it took.
DWORD WaitFromAnotherThread(HANDLE mutex, DWORD timeout) {
  DWORD result = WAIT_FAILED;
  std::thread([&] {
    result = WaitForSingleObject(mutex, timeout);
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
      ReleaseMutex(mutex);
  }).join();
  return result;
}

TEST_F(MutexTest, CreateAndOpenByName) {
  const char16_t* name = u"Global\\GlintTestMutex";
  SetLastError(kSentinel);
  HANDLE first = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetLastError(), 0u);
  // The existing object: initial ownership is not granted.
  SetLastError(kSentinel);
  HANDLE second = CreateMutexW(nullptr, TRUE, name);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(WaitFromAnotherThread(first, 0), WAIT_OBJECT_0);

  SetLastError(kSentinel);
  HANDLE opened = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(GetLastError(), kSentinel);
  // Names are case-sensitive; a null name is invalid.
  struct Case {
    const char16_t* name;
    DWORD error;
  } failures[] = {{u"global\\glinttestmutex", ERROR_FILE_NOT_FOUND},
                  {nullptr, ERROR_INVALID_PARAMETER}};
  for (const auto& c : failures) {
    SetLastError(kSentinel);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, c.name), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  std::u16string long_name(MAX_PATH + 1, u'm');
  SetLastError(kSentinel);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, long_name.c_str()), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILENAME_EXCED_RANGE));

  // The object lives while some handle is open.
  for (HANDLE handle : {first, second, opened})
    EXPECT_TRUE(CloseHandle(handle));
  SetLastError(kSentinel);
  EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, name), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(MutexTest, OwnershipIsPerThreadAndRecursive) {
  for (const char16_t* name : {static_cast<const char16_t*>(nullptr), u"GlintOwnedMutex"}) {
    SetLastError(kSentinel);
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);  // owned twice now
    EXPECT_EQ(WaitFromAnotherThread(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    DWORD foreign_error = 0;
    BOOL foreign = TRUE;
    std::thread([&] {
      SetLastError(kSentinel);
      foreign = ReleaseMutex(mutex);
      foreign_error = GetLastError();
    }).join();
    EXPECT_FALSE(foreign);
    EXPECT_EQ(foreign_error, static_cast<DWORD>(ERROR_NOT_OWNER));
    SetLastError(kSentinel);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitFromAnotherThread(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), kSentinel);
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    EXPECT_EQ(WaitFromAnotherThread(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(mutex));
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetLastError(kSentinel);
  EXPECT_FALSE(ReleaseMutex(event));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  CloseHandle(event);
}

// Another process takes the named mutex and ends without releasing it: while it lives, the
// mutex is taken; afterwards the next wait gets it with WAIT_ABANDONED, and only that one.
TEST_F(MutexTest, AProcessThatEndsOwningItLeavesItAbandoned) {
  const char16_t* name = u"Global\\GlintAbandonedMutex";
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  ASSERT_NE(mutex, nullptr);
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    machine::UseMachine(machine_root());  // a process of its own: its own handles and objects
    HANDLE own = OpenMutexW(SYNCHRONIZE, FALSE, name);
    char byte = own != nullptr && WaitForSingleObject(own, 10000) == WAIT_OBJECT_0 ? 'y' : 'n';
    (void)!::write(to_parent[1], &byte, 1);
    (void)!::read(to_child[0], &byte, 1);
    ::_exit(0);  // still owning it
  }
  char byte = 0;
  ASSERT_EQ(::read(to_parent[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(WaitForSingleObject(mutex, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  SetLastError(kSentinel);
  EXPECT_EQ(WaitForSingleObject(mutex, 10000), static_cast<DWORD>(WAIT_ABANDONED));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  for (int fd : {to_parent[0], to_parent[1], to_child[0], to_child[1]})
    ::close(fd);
  CloseHandle(mutex);
}

}  // namespace
}  // namespace glint::testing
