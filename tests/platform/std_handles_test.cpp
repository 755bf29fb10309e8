// Standard handles: the same handle on every call, an error for an unknown one, and none for a
// descriptor that nothing connected.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

using StdHandlesTest = MachineTest;

TEST_F(StdHandlesTest, StandardHandlesAreStableAndAbsentWhenNothingIsConnected) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  EXPECT_NE(output, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), output);
  SetLastError(kSentinel);
  EXPECT_EQ(GetStdHandle(5), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // A process whose standard error was never connected (a service, on Windows) has no handle.
  pid_t child = ::fork();
  if (child == 0) {
    ::close(2);
    SetLastError(kSentinel);
    bool absent = GetStdHandle(STD_ERROR_HANDLE) == nullptr && GetLastError() == kSentinel;
    ::_exit(absent ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace glint::testing
