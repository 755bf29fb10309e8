// The process snapshot, OpenProcess, process tokens and per-thread impersonation against the
// documented behaviour: sentinel last error, result and last error both checked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/fault_plan.h"
#include "platform/machine/sessions.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks which processes a snapshot lists, whose token each one carries and which user a thread
// acts as. Logging a user on adds an explorer.exe process; its id leads through OpenProcess and
// OpenProcessToken to a token, and the profile folder found with that token shows whose it is. The
// same folder lookup with a null token shows the identity of the calling thread, which is how
// impersonation is observed. Calls are mostly preceded by a sentinel last error, so a success that
// changes it is noticed as well as a failure that does not set it.
class ProcessTokensTest : public MachineTest {
 protected:
  struct Entry {
    DWORD id;
    std::u16string exe;
  };
  std::vector<Entry> Snapshot() {
    std::vector<Entry> entries;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry{};
    // The size must be set before the first call; a smaller one is refused with
    // ERROR_INSUFFICIENT_BUFFER.
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry))
      entries.push_back({entry.th32ProcessID, entry.szExeFile});
    // The walk ends with a failing call, so the last error tells a complete list from one cut
    // short by another failure.
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    CloseHandle(snapshot);
    return entries;
  }
  // Gives 0 for a user without a session. That is the id of the idle process, so it cannot pass
  // for an explorer.
  DWORD ExplorerOf(const std::u16string& user) {
    for (const auto& session : machine::ReadSessions()) {
      if (session.user == user)
        return machine::ExplorerProcessId(session.id);
    }
    return 0;
  }
  // A null token means the calling thread's identity: the impersonated user, or the process's own
  // account without impersonation.
  std::u16string ProfileOf(HANDLE token) {
    WCHAR path[MAX_PATH];
    EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, token, SHGFP_TYPE_CURRENT, path), S_OK);
    return path;
  }
};

TEST_F(ProcessTokensTest, SnapshotListsSystemThenOneExplorerPerSessionInLogonOrder) {
  EXPECT_EQ(Snapshot().size(), 2u);  // idle process and System only
  // Sorted by name without regard to case, adam would come before Zoe, so this order shows that
  // logon time decides.
  ASSERT_TRUE(machine::LogOnUser(u"Zoe"));
  ASSERT_TRUE(machine::LogOnUser(u"adam"));
  auto entries = Snapshot();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].id, 0u);
  EXPECT_EQ(entries[0].exe, u"[System Process]");
  EXPECT_EQ(entries[1].id, 4u);
  EXPECT_EQ(entries[1].exe, u"System");
  EXPECT_EQ(entries[2].exe, u"explorer.exe");
  EXPECT_EQ(entries[2].id, ExplorerOf(u"Zoe"));
  EXPECT_EQ(entries[3].id, ExplorerOf(u"adam"));
  // Process ids on Windows are multiples of four.
  EXPECT_EQ(entries[2].id % 4, 0u);
  ASSERT_TRUE(machine::LogOffUser(u"Zoe"));
  entries = Snapshot();
  // Zoe's explorer is gone and adam's moves from index 3 to 2, behind the two system entries.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].id, ExplorerOf(u"adam"));
}

TEST_F(ProcessTokensTest, SnapshotArgumentsWalkFromInvalidToValid) {
  SetLastError(kSentinel);
  EXPECT_EQ(CreateToolhelp32Snapshot(0, 0), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  PROCESSENTRY32W entry{};
  // One byte less than the structure is already too small.
  entry.dwSize = sizeof(entry) - 1;
  SetLastError(kSentinel);
  EXPECT_FALSE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SetLastError(kSentinel);
  // A process handle is not a snapshot, so the kind of handle is checked too.
  EXPECT_FALSE(Process32FirstW(GetCurrentProcess(), &entry));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  entry.dwSize = sizeof(entry);
  SetLastError(kSentinel);
  // The earlier failures have not used up the snapshot; it still gives its first entry.
  EXPECT_TRUE(Process32FirstW(snapshot, &entry));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(entry.dwSize, sizeof(entry));
  EXPECT_TRUE(CloseHandle(snapshot));
  SetLastError(kSentinel);
  EXPECT_FALSE(CloseHandle(snapshot));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ProcessTokensTest, OpenProcessAndTokenGiveTheSessionsUser) {
  ASSERT_TRUE(machine::LogOnUser(u"maria"));
  SetLastError(kSentinel);
  // Process 4, System, exists but may not be opened, whereas the unused id below gives
  // ERROR_INVALID_PARAMETER.
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 4), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  SetLastError(kSentinel);
  EXPECT_EQ(OpenProcess(PROCESS_ALL_ACCESS, FALSE, 0x7FFFFFF0), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  SetLastError(kSentinel);
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ExplorerOf(u"maria"));
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(GetLastError(), kSentinel);
  HANDLE token = nullptr;
  SetLastError(kSentinel);
  // The process handle is valid here, so the null output pointer alone causes ERROR_NOACCESS.
  EXPECT_FALSE(OpenProcessToken(process, TOKEN_ALL_ACCESS, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_NOACCESS);
  SetLastError(kSentinel);
  EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x4321), TOKEN_ALL_ACCESS, &token));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(kSentinel);
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_ALL_ACCESS, &token));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(ProfileOf(token), u"C:\\Users\\maria");
  EXPECT_TRUE(CloseHandle(token));
  EXPECT_TRUE(CloseHandle(process));
  // The process's own token is LocalSystem's.
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  EXPECT_EQ(ProfileOf(token), u"C:\\Windows\\system32\\config\\systemprofile");
  CloseHandle(token);
}

TEST_F(ProcessTokensTest, ImpersonationBelongsToTheCallingThreadOnly) {
  ASSERT_TRUE(machine::LogOnUser(u"maria"));
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ExplorerOf(u"maria"));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_ALL_ACCESS, &token));
  SetLastError(kSentinel);
  // Impersonation needs a token; the process handle it came from is not accepted in its place.
  EXPECT_FALSE(ImpersonateLoggedOnUser(process));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  SetLastError(kSentinel);
  ASSERT_TRUE(ImpersonateLoggedOnUser(token));
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(ProfileOf(nullptr), u"C:\\Users\\maria");
  std::u16string other_thread;
  // The new thread starts while this one is impersonating, yet it acts as the process's own
  // account.
  std::thread([&] { other_thread = ProfileOf(nullptr); }).join();
  EXPECT_EQ(other_thread, u"C:\\Windows\\system32\\config\\systemprofile");
  SetLastError(kSentinel);
  EXPECT_TRUE(RevertToSelf());
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(ProfileOf(nullptr), u"C:\\Windows\\system32\\config\\systemprofile");
  EXPECT_TRUE(RevertToSelf());  // also without impersonation
  CloseHandle(token);
  CloseHandle(process);
}

TEST_F(ProcessTokensTest, FaultPlanFailsEachCall) {
  ASSERT_TRUE(machine::LogOnUser(u"maria"));
  HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ExplorerOf(u"maria"));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(process, TOKEN_ALL_ACCESS, &token));
  HANDLE out = nullptr;
  struct Case {
    const char* call;
    std::function<bool()> run;  // true when the call succeeded
  };
  // The order matters for the last two: the impersonation that succeeds on its second run is ended
  // by the second run of RevertToSelf.
  const Case cases[] = {
      {"CreateToolhelp32Snapshot",
       [&] {
         // A failed snapshot is INVALID_HANDLE_VALUE, while a failed OpenProcess is null. In both
         // lambdas a failure skips CloseHandle, so the last error stays that of the call under
         // test.
         HANDLE h = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
         return h != INVALID_HANDLE_VALUE && CloseHandle(h);
       }},
      {"OpenProcess",
       [&] {
         HANDLE h = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ExplorerOf(u"maria"));
         return h != nullptr && CloseHandle(h);
       }},
      {"OpenProcessToken",
       [&] { return OpenProcessToken(process, TOKEN_ALL_ACCESS, &out) && CloseHandle(out); }},
      {"ImpersonateLoggedOnUser", [&] { return ImpersonateLoggedOnUser(token) != FALSE; }},
      {"RevertToSelf", [&] { return RevertToSelf() != FALSE; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // A fault works for one call, so the first run fails with this error and the second one
    // succeeds.
    ASSERT_TRUE(machine::AddFault({c.call, ERROR_NOT_ENOUGH_MEMORY, 0, 1, "", ""}));
    SetLastError(kSentinel);
    EXPECT_FALSE(c.run());
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_TRUE(c.run());  // the fault was used up
    // Clearing the plan keeps a fault that was not used from reaching the next case.
    ASSERT_TRUE(machine::ClearFaults());
  }
  RevertToSelf();
  CloseHandle(token);
  CloseHandle(process);
}

}  // namespace
}  // namespace glint::testing
