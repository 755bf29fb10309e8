// File calls: dispositions and their last errors, share modes across handles and processes,
// deletion rules, folders, enumeration and temporary names.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the emulated Win32 file calls by their result together with the last error they leave.
// Most error checks first set kSentinel, so a call that leaves the last error alone can be told
// from one that sets it. Open and Put supply the handles and files, and relative names land in the
// current directory that SetUp chooses. Two tests fork a child to see handles from a second
// process. The time tests move the emulated clock by whole days and let NsOf, ReadsFrom and
// LastWriteByPath decide which step stamped the file.
class FilesTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(false);
    SetCurrentDirectoryW(u"C:\\Windows\\Temp");
  }
  HANDLE Open(const char16_t* name, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
    return CreateFileW(name, access, share, nullptr, disposition, flags, nullptr);
  }
  // Creates or replaces the file and closes it again, so a later open meets no sharing conflict
  // from here. The ASSERT lines end this helper and not the calling test. The calls inside can
  // change the last error, so a test sets kSentinel after Put.
  void Put(const char16_t* name, const std::string& text) {
    HANDLE file = Open(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
  }
};

TEST_F(FilesTest, DispositionsAndTheirLastErrors) {
  struct Case {
    DWORD disposition;
    bool exists;
    bool succeeds;
    DWORD error;  // last error afterwards (on success too, for the two that set it)
  } cases[] = {
      {CREATE_NEW, false, true, kSentinel},
      {CREATE_NEW, true, false, ERROR_FILE_EXISTS},
      {CREATE_ALWAYS, false, true, ERROR_SUCCESS},
      {CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
      {OPEN_EXISTING, true, true, kSentinel},
      {OPEN_ALWAYS, false, true, ERROR_SUCCESS},
      {OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS},
      {TRUNCATE_EXISTING, false, false, ERROR_FILE_NOT_FOUND},
      {TRUNCATE_EXISTING, true, true, kSentinel},
  };
  for (const auto& c : cases) {
    // Clears what the previous case left behind. In the first round there is nothing to delete and
    // the failure is ignored; the last error it sets is overwritten below.
    DeleteFileW(u"case.txt");
    if (c.exists)
      Put(u"case.txt", "content");
    SetLastError(kSentinel);
    HANDLE file = Open(u"case.txt", GENERIC_READ | GENERIC_WRITE, 0, c.disposition);
    EXPECT_EQ(file != INVALID_HANDLE_VALUE, c.succeeds) << c.disposition << " " << c.exists;
    EXPECT_EQ(GetLastError(), c.error) << c.disposition << " " << c.exists;
    if (file != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER size{};
      EXPECT_TRUE(GetFileSizeEx(file, &size));
      // Only the two plain opens keep the 7 bytes of "content". CREATE_ALWAYS and
      // TRUNCATE_EXISTING cut an existing file to 0, and a newly created file starts at 0.
      // OPEN_ALWAYS on an existing file thus gives size 7 with ERROR_ALREADY_EXISTS, CREATE_ALWAYS
      // size 0 with the same error.
      bool keeps = c.exists && (c.disposition == OPEN_EXISTING || c.disposition == OPEN_ALWAYS);
      EXPECT_EQ(size.QuadPart, keeps ? 7 : 0) << c.disposition;
      CloseHandle(file);
    }
  }
  SetLastError(kSentinel);
  EXPECT_EQ(Open(u"C:\\no\\such\\folder\\f.txt", GENERIC_READ, 0, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(Open(u"C:\\Windows", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);  // a folder needs backup semantics
}

// Sharing is checked in both directions: the first handle's share mode must permit the second's
// access, and the second's share mode must permit the access the first already has. In the fourth
// case the writer shares reading, but the reader does not share writing, so it fails; the fifth
// adds FILE_SHARE_WRITE and passes.
TEST_F(FilesTest, ShareModesDecideWhetherASecondOpenSucceeds) {
  Put(u"shared.txt", "x");
  struct Case {
    DWORD first_access, first_share, second_access, second_share;
    bool succeeds;
  } cases[] = {
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
      {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, FILE_SHARE_READ, false},
      {GENERIC_WRITE, 0, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, false},
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ,
       false},  // second denies the writer
      {GENERIC_WRITE, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_APPEND_DATA,
       FILE_SHARE_READ | FILE_SHARE_WRITE, true},
      {FILE_READ_ATTRIBUTES, 0, GENERIC_READ, FILE_SHARE_READ,
       true},  // no data access, no conflict
  };
  for (const auto& c : cases) {
    HANDLE first = Open(u"shared.txt", c.first_access, c.first_share, OPEN_EXISTING);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Set between the two opens, so that the value checked below can come from the second open
    // alone.
    SetLastError(kSentinel);
    HANDLE second = Open(u"shared.txt", c.second_access, c.second_share, OPEN_EXISTING);
    EXPECT_EQ(second != INVALID_HANDLE_VALUE, c.succeeds);
    EXPECT_EQ(GetLastError(), c.succeeds ? kSentinel : ERROR_SHARING_VIOLATION);
    if (second != INVALID_HANDLE_VALUE)
      CloseHandle(second);
    CloseHandle(first);
  }
}

TEST_F(FilesTest, AnExclusiveHandleInAnotherProcessBlocksOpensAndDeletion) {
  Put(u"held.txt", "x");
  // Two pipes order the processes: the child reports on ready once it has tried its open, then
  // blocks on release until the parent has made its checks. Without them the parent could test
  // before the file is held or after it is free again.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t child = fork();
  if (child == 0) {
    // Share mode 0 permits no other access, so the parent's open fails even though it offers to
    // share reading and writing itself.
    HANDLE file = Open(u"held.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
    char byte = file != INVALID_HANDLE_VALUE ? 'y' : 'n';
    (void)!write(ready[1], &byte, 1);
    (void)!read(release[0], &byte, 1);
    // Leaves at once, without running the rest of the test or the test program's exit handlers in
    // the forked copy. The still open handle goes with the process.
    _exit(0);
  }
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  SetLastError(kSentinel);
  EXPECT_EQ(Open(u"held.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(u"held.txt"));
  EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  // Waiting until the child has ended matters: its handle is gone by then, and the same deletion
  // that failed above must now succeed.
  waitpid(child, &status, 0);
  EXPECT_TRUE(DeleteFileW(u"held.txt"));
}

// Emulated instants far from the host's date, a day apart, so that a host time stamped by
// mistake cannot pass for one of them.
constexpr std::int64_t kDayNs = 86400LL * 1000000000;
constexpr std::int64_t kFirstDayNs = 1924992000LL * 1000000000;  // 2031-01-01T00:00:00Z

// Turns a FILETIME, counted in 100 ns ticks since 1601, into nanoseconds since 1970. The
// subtracted constant is the number of ticks between the two epochs, so a count of
// 116444736000000001 gives 100.
std::int64_t NsOf(const FILETIME& time) {
  std::uint64_t ticks =
      (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  return (static_cast<std::int64_t>(ticks) - 116444736000000000LL) * 100;
}

// True when `time` is the emulated clock's reading at some moment from `set_ns` on (the clock
// runs on from where it was set while the test works).
bool ReadsFrom(const FILETIME& time, std::int64_t set_ns) {
  std::int64_t ns = NsOf(time);
  // The window is ten minutes, room enough for a slow run and far less than the day between two
  // clock settings, so a stamp from a neighbouring step falls outside it.
  return ns >= set_ns && ns < set_ns + 600LL * 1000000000;
}

// Asks by name, without opening a handle in the test, so what it sees does not depend on a handle
// the test still holds. It returns a value, which rules out ASSERT here; a failed query is
// recorded and the zeroed time comes back.
FILETIME LastWriteByPath(const char16_t* name) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  EXPECT_TRUE(GetFileAttributesExW(name, GetFileExInfoStandard, &data));
  return data.ftLastWriteTime;
}

// The last-write time may be stamped late (at the latest when the handle closes) but always by
// the emulated clock: through the writing handle it is fresh, after the close it is the close's.
TEST_F(FilesTest, AWrittenFileCarriesTheEmulatedClocksLastWriteTime) {
  ASSERT_TRUE(machine::SetClock(kFirstDayNs));
  HANDLE file = Open(u"stamped.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "one", 3, &written, nullptr));
  // The clock moves between the two writes, so the handle must report the second write's day; a
  // time kept from the creation or from "one" would be a day too early.
  ASSERT_TRUE(machine::SetClock(kFirstDayNs + kDayNs));
  ASSERT_TRUE(WriteFile(file, "two", 3, &written, nullptr));
  FILETIME through_handle{};
  ASSERT_TRUE(GetFileTime(file, nullptr, nullptr, &through_handle));
  EXPECT_TRUE(ReadsFrom(through_handle, kFirstDayNs + kDayNs));
  BY_HANDLE_FILE_INFORMATION information{};
  ASSERT_TRUE(GetFileInformationByHandle(file, &information));
  EXPECT_TRUE(ReadsFrom(information.ftLastWriteTime, kFirstDayNs + kDayNs));

  ASSERT_TRUE(machine::SetClock(kFirstDayNs + 2 * kDayNs));
  ASSERT_TRUE(WriteFile(file, "three", 5, &written, nullptr));
  // The last write happens on day 2 and the close on day 3. Both the query by path and the find
  // data below must show day 3.
  ASSERT_TRUE(machine::SetClock(kFirstDayNs + 3 * kDayNs));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_TRUE(ReadsFrom(LastWriteByPath(u"stamped.txt"), kFirstDayNs + 3 * kDayNs));
  WIN32_FIND_DATAW found{};
  HANDLE find = FindFirstFileW(u"stamped.txt", &found);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  FindClose(find);
  EXPECT_TRUE(ReadsFrom(found.ftLastWriteTime, kFirstDayNs + 3 * kDayNs));

  // A handle that only reads leaves the time alone.
  ASSERT_TRUE(machine::SetClock(kFirstDayNs + 4 * kDayNs));
  HANDLE reader = Open(u"stamped.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  char text[16];
  DWORD read = 0;
  ASSERT_TRUE(ReadFile(reader, text, sizeof(text), &read, nullptr));
  CloseHandle(reader);
  EXPECT_TRUE(ReadsFrom(LastWriteByPath(u"stamped.txt"), kFirstDayNs + 3 * kDayNs));
}

// A time set through the handle wins over the writes made before it; SetEndOfFile counts as a
// write; a process that ends with its handle open has its write stamped as the handle closes.
TEST_F(FilesTest, ExplicitTimesTruncationAndProcessEndDecideTheLastWriteTime) {
  ASSERT_TRUE(machine::SetClock(kFirstDayNs));
  HANDLE file = Open(u"explicit.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file, "data", 4, &written, nullptr));
  FILETIME chosen{};
  GetSystemTimeAsFileTime(&chosen);
  // Joins the two halves before subtracting, because a borrow may cross from the low into the high
  // one. A day is 864000000000 ticks of 100 ns; the casts below split the result again.
  std::uint64_t ticks =
      ((static_cast<std::uint64_t>(chosen.dwHighDateTime) << 32) | chosen.dwLowDateTime) -
      10 * 864000000000ULL;  // ten days back
  chosen = {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  ASSERT_TRUE(SetFileTime(file, nullptr, nullptr, &chosen));
  // Closing a day later would reveal a stamp made by the close. The comparison is exact, as the
  // chosen time has to survive unchanged.
  ASSERT_TRUE(machine::SetClock(kFirstDayNs + kDayNs));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_EQ(NsOf(LastWriteByPath(u"explicit.txt")), NsOf(chosen));

  // The new handle carries no time of its own choosing, so a change made through it is stamped
  // again. Its file pointer starts at 0, which makes SetEndOfFile cut the file to nothing.
  file = Open(u"explicit.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(machine::SetClock(kFirstDayNs + 2 * kDayNs));
  ASSERT_TRUE(SetEndOfFile(file));
  ASSERT_TRUE(CloseHandle(file));
  EXPECT_TRUE(ReadsFrom(LastWriteByPath(u"explicit.txt"), kFirstDayNs + 2 * kDayNs));

  ASSERT_TRUE(machine::SetClock(kFirstDayNs + 3 * kDayNs));
  pid_t child = fork();
  if (child == 0) {
    HANDLE left_open = Open(u"explicit.txt", GENERIC_WRITE, 0, OPEN_EXISTING);
    DWORD put = 0;
    // Exit code 2 tells the parent that the open or the write failed, so that the time is not
    // judged when nothing was written.
    if (left_open == INVALID_HANDLE_VALUE || !WriteFile(left_open, "more", 4, &put, nullptr))
      _exit(2);
    // Ends the process through the emulated call with left_open still open, which is the case
    // under test; the parent reads the time after waitpid has returned.
    ExitProcess(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(ReadsFrom(LastWriteByPath(u"explicit.txt"), kFirstDayNs + 3 * kDayNs));
}

TEST_F(FilesTest, DeleteAndFolderCallsGiveWindowsErrors) {
  SetLastError(kSentinel);
  EXPECT_FALSE(DeleteFileW(u"missing.txt"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // The error depends on what is missing: the file alone gives ERROR_FILE_NOT_FOUND, a missing
  // folder on the way to it ERROR_PATH_NOT_FOUND.
  EXPECT_FALSE(DeleteFileW(u"C:\\nowhere\\missing.txt"));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  EXPECT_FALSE(DeleteFileW(u"C:\\Windows\\Temp"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  EXPECT_TRUE(CreateDirectoryW(u"dir", nullptr));
  EXPECT_FALSE(CreateDirectoryW(u"dir", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  // Neither a nor a\b exists, and CreateDirectoryW makes just the last component, so the call
  // fails instead of building the chain.
  EXPECT_FALSE(CreateDirectoryW(u"a\\b\\c", nullptr));
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  Put(u"dir\\inside.txt", "x");
  EXPECT_FALSE(RemoveDirectoryW(u"dir"));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
  EXPECT_TRUE(DeleteFileW(u"dir\\inside.txt"));
  EXPECT_TRUE(RemoveDirectoryW(u"dir"));
  // The folder is gone but its parent exists, hence ERROR_FILE_NOT_FOUND and not the path error.
  EXPECT_FALSE(RemoveDirectoryW(u"dir"));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  Put(u"ro.txt", "x");
  // The read-only attribute blocks both opening for writing and deletion, although no handle is
  // open on the file.
  ASSERT_TRUE(SetFileAttributesW(u"ro.txt", FILE_ATTRIBUTE_READONLY));
  EXPECT_EQ(Open(u"ro.txt", GENERIC_WRITE, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(DeleteFileW(u"ro.txt"));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST_F(FilesTest, HiddenFilesAreOverwrittenOnlyWithTheSameAttributes) {
  HANDLE file = Open(u"port.cfg", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  CloseHandle(file);
  EXPECT_EQ(GetFileAttributesW(u"port.cfg") & FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN);
  SetLastError(kSentinel);
  // CREATE_ALWAYS on an existing hidden file must name FILE_ATTRIBUTE_HIDDEN again.
  // FILE_ATTRIBUTE_NORMAL does not, so the open is refused.
  EXPECT_EQ(Open(u"port.cfg", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  file = Open(u"port.cfg", GENERIC_WRITE, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN);
  EXPECT_NE(file, INVALID_HANDLE_VALUE);
  // This value shows that the second creation replaced the file that was there: the refused
  // attempt before it had neither removed nor renamed it.
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  CloseHandle(file);
}

TEST_F(FilesTest, FindListsDotsFirstThenNamesWithoutRegardToCase) {
  CreateDirectoryW(u"list", nullptr);
  for (const char16_t* name : {u"list\\b.txt", u"list\\A.txt", u"list\\10", u"list\\9"})
    Put(name, "x");
  CreateDirectoryW(u"list\\sub", nullptr);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW(u"list\\*", &data);
  ASSERT_NE(find, INVALID_HANDLE_VALUE);
  // FindFirstFileW already delivers the first entry, so it goes into the list before the loop asks
  // for the next.
  std::vector<std::u16string> names = {data.cFileName};
  while (FindNextFileW(find, &data))
    names.push_back(data.cFileName);
  // Read before FindClose, so that the value is the one that ended the loop.
  EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
  FindClose(find);
  // The files were created in another order, so the listing has to be sorted. Names compare
  // character by character and not as numbers, which puts 10 before 9.
  EXPECT_EQ(names,
            (std::vector<std::u16string>{u".", u"..", u"10", u"9", u"A.txt", u"b.txt", u"sub"}));

  SetLastError(kSentinel);
  EXPECT_EQ(FindFirstFileW(u"list\\*.exe", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  // A pattern without a match in an existing folder gives the file error above; here the folder
  // itself is missing.
  EXPECT_EQ(FindFirstFileW(u"missing\\*", &data), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST_F(FilesTest, TempFileNamesAreCreatedAndUnique) {
  WCHAR first[MAX_PATH], second[MAX_PATH];
  // A unique number of 0 makes the call pick a number and create the file. The two calls also
  // cover a four-letter prefix, of which three letters are used, and a folder given with a closing
  // backslash.
  UINT a = GetTempFileNameW(u"C:\\Windows\\Temp", u"GPIX", 0, first);
  UINT b = GetTempFileNameW(u"C:\\Windows\\Temp\\", u"GPI", 0, second);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(std::u16string(first), std::u16string(second));
  EXPECT_EQ(std::u16string(first).rfind(u"C:\\Windows\\Temp\\GPI", 0), 0u);
  EXPECT_EQ(std::u16string(first).substr(std::u16string(first).size() - 4), u".TMP");
  EXPECT_NE(GetFileAttributesW(first), INVALID_FILE_ATTRIBUTES);  // the file exists, empty
  SetLastError(kSentinel);
  EXPECT_EQ(GetTempFileNameW(u"C:\\missing", u"GPI", 0, first), 0u);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
  // The folder is 3 + 250 = 253 characters long. GetTempFileNameW accepts at most MAX_PATH - 14 =
  // 246, which leaves room for the name, so length is reported before the missing folder.
  std::u16string long_dir = u"C:\\" + std::u16string(250, u'a');
  EXPECT_EQ(GetTempFileNameW(long_dir.c_str(), u"GPI", 0, first), 0u);
  EXPECT_EQ(GetLastError(), ERROR_BUFFER_OVERFLOW);
}

// Drive Z: is the host's root, so a folder under /dev/shm (a memory file system) lies on another
// volume than drive C:.
TEST_F(FilesTest, AMoveToAnotherVolumeCopiesOnlyWhenAllowed) {
  std::error_code error;
  std::filesystem::path other = "/dev/shm/glint-files-test-" + std::to_string(::getpid());
  // False also when the folder already exists or /dev/shm is absent; the test is then skipped,
  // since a move within one volume would need no copy.
  if (!std::filesystem::create_directory(other, error))
    GTEST_SKIP() << "no second file system to move to";
  // Process id 1234 gives Z:/dev/shm/glint-files-test-1234/moved.bin, and the loop turns the
  // slashes into backslashes.
  std::u16string target = u"Z:" + other.u16string() + u"/moved.bin";
  for (char16_t& c : target)
    c = c == u'/' ? u'\\' : c;
  Put(u"C:\\Windows\\Temp\\moving.bin", "moved across");
  ASSERT_TRUE(CreateDirectoryW(u"C:\\Windows\\Temp\\folder", nullptr));
  // The successful move has to come last: it takes moving.bin away, and the first case needs it as
  // its source.
  struct Case {
    const char16_t* source;
    DWORD flags;
    bool moves;
  } cases[] = {
      {u"C:\\Windows\\Temp\\moving.bin", MOVEFILE_REPLACE_EXISTING, false},
      {u"C:\\Windows\\Temp\\folder", MOVEFILE_COPY_ALLOWED, false},  // folders never copy
      {u"C:\\Windows\\Temp\\moving.bin", MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED, true},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(MoveFileExW(c.source, target.c_str(), c.flags) != FALSE, c.moves) << c.flags;
    if (!c.moves) {
      EXPECT_EQ(GetLastError(), ERROR_NOT_SAME_DEVICE) << c.flags;
    }
  }
  EXPECT_EQ(GetFileAttributesW(u"C:\\Windows\\Temp\\moving.bin"), INVALID_FILE_ATTRIBUTES);
  // Reads the target through the host's own path, which checks that the bytes arrived there
  // without relying on the emulated calls.
  std::ifstream moved(other / "moved.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(moved), {}), "moved across");
  std::filesystem::remove_all(other, error);
}

TEST_F(FilesTest, TheFaultPlanFailsANamedCallForOneFile) {
  // The two numbers are how many matching calls pass first and how many then fail. "victim" is
  // matched against the file name, so the open of other.txt neither fails nor uses up a turn.
  ASSERT_TRUE(machine::AddFault({"CreateFileW", ERROR_DISK_FULL, 1, 1, "", "victim"}));
  Put(u"victim.txt", "x");  // the first matching call passes ("after=1")
  SetLastError(kSentinel);
  EXPECT_EQ(Open(u"other.txt", GENERIC_WRITE, 0, CREATE_ALWAYS) == INVALID_HANDLE_VALUE, false);
  EXPECT_EQ(Open(u"victim.txt", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
  HANDLE again = Open(u"victim.txt", GENERIC_READ, 0, OPEN_EXISTING);  // the fault is spent
  EXPECT_NE(again, INVALID_HANDLE_VALUE);
  CloseHandle(again);
}

}  // namespace
}  // namespace glint::testing
