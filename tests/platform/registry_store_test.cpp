// The registry's persistence: WOW64 views, the `.reg` text form, concurrent writer processes,
// a writer killed half-way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "platform/advapi32/registry_format.h"
#include "platform/advapi32/registry_store.h"
#include "platform/kernel32/process_state.h"
#include "platform/machine/machine.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

using platform::registry::Hive;

class RegistryStoreTest : public MachineTest {
 protected:
  LONG WriteDword(HKEY root, const char16_t* path, REGSAM view, const char16_t* name, DWORD value) {
    HKEY key = nullptr;
    LONG rc =
        RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, &key, nullptr);
    if (rc)
      return rc;
    rc = RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    RegCloseKey(key);
    return rc;
  }
  // The value, or -1 when the key or the value is missing.
  long long ReadDword(const char16_t* path, REGSAM view, const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE | view, &key))
      return -1;
    DWORD value = 0, size = 4;
    LONG rc = RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // Widened before the choice: `rc ? -1 : value` would make -1 an unsigned 4294967295.
    return rc ? -1 : static_cast<long long>(value);
  }
  std::string HiveText() { return ReadHostFile(platform::registry::HiveFile(Hive::kLocalMachine)); }
  static std::int64_t HiveDate() {
    struct stat info {};
    if (::stat(platform::registry::HiveFile(Hive::kLocalMachine).c_str(), &info) != 0)
      return -1;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  }
};

TEST_F(RegistryStoreTest, A32BitProgramWritesSoftwareBelowWow6432Node) {
  RunAs32Bit(true);
  ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark\\GlintPlayerSAU", 0,
                       u"UpdateAttempts", 3),
            0);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Quillmark\\GlintPlayerSAU", 0, u"UpdateAttempts"), 3);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Quillmark\\GlintPlayerSAU", KEY_WOW64_64KEY, u"UpdateAttempts"),
            -1);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\WOW6432Node\\Quillmark\\GlintPlayerSAU", KEY_WOW64_64KEY,
                      u"UpdateAttempts"),
            3);
  // A native program sees the same value only through the 32-bit view.
  RunAs32Bit(false);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Quillmark\\GlintPlayerSAU", 0, u"UpdateAttempts"), -1);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Quillmark\\GlintPlayerSAU", KEY_WOW64_32KEY, u"UpdateAttempts"),
            3);
  // The export form shows where it lies.
  std::string text = HiveText();
  std::u16string wide(reinterpret_cast<const char16_t*>(text.data() + 2), (text.size() - 2) / 2);
  EXPECT_NE(wide.find(u"[HKEY_LOCAL_MACHINE\\SOFTWARE\\WOW6432Node\\Quillmark\\GlintPlayerSAU]\r\n"
                      u"\"UpdateAttempts\"=dword:00000003\r\n\r\n"),
            std::u16string::npos);
}

TEST_F(RegistryStoreTest, SharedKeysAndKeysOutsideSoftwareAreNotRedirected) {
  RunAs32Bit(true);
  EXPECT_NE(ReadDword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\S-1-5-18", 0,
                      u"Flags"),
            -1);
  ASSERT_EQ(
      WriteDword(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\Svc", 0, u"Start", 3),
      0);
  EXPECT_EQ(ReadDword(u"SYSTEM\\CurrentControlSet\\Services\\Svc", KEY_WOW64_64KEY, u"Start"), 3);
  // WOW6432Node is hidden when the 32-bit view enumerates SOFTWARE.
  HKEY software = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &software), 0);
  WCHAR name[64];
  for (DWORD i = 0;; ++i) {
    DWORD length = 64;
    if (RegEnumKeyExW(software, i, name, &length, nullptr, nullptr, nullptr, nullptr))
      break;
    EXPECT_NE(std::u16string(name), u"WOW6432Node");
  }
  RegCloseKey(software);
}

TEST_F(RegistryStoreTest, DeleteKeyExDeletesInTheViewItNames) {
  RunAs32Bit(false);
  ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\K", KEY_WOW64_32KEY, u"V", 32), 0);
  ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\K", KEY_WOW64_64KEY, u"V", 64), 0);
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\K", KEY_WOW64_32KEY, 0), 0);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Q\\K", KEY_WOW64_32KEY, u"V"), -1);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Q\\K", KEY_WOW64_64KEY, u"V"), 64);
  // A 32-bit program's RegDeleteKeyW works in its own view.
  RunAs32Bit(true);
  EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\K"),
            static_cast<LONG>(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q\\K", KEY_WOW64_64KEY, 0), 0);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Q\\K", KEY_WOW64_64KEY, u"V"), -1);
}

TEST_F(RegistryStoreTest, OneViewOnA32BitProfile) {
  SetProfile("windows", "architecture", "x86");
  RunAs32Bit(true);
  ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Q", KEY_WOW64_32KEY, u"V", 1), 0);
  EXPECT_EQ(ReadDword(u"SOFTWARE\\Q", KEY_WOW64_64KEY, u"V"), 1);
}

TEST_F(RegistryStoreTest, TextFormRoundTripsEveryType) {
  using platform::registry::RegValue;
  std::string binary(200, '\0');
  for (std::size_t i = 0; i < binary.size(); ++i)
    binary[i] = static_cast<char>(i);
  std::vector<platform::registry::RegKeyBlock> blocks = {
      {u"HKEY_LOCAL_MACHINE\\SOFTWARE\\T",
       {{u"", 1, std::string("a\0\0\0", 4)},
        {u"quote\"back\\slash", 1, std::string("\"\0\\\0\r\0\0\0", 8)},
        {u"dword", 4, std::string("\x0a\0\0\0", 4)},
        {u"qword", 11, std::string("\0\0\x05\x69\x36\xc0\xd5\x01", 8)},
        {u"expand", 2, std::string("%\0\0\0", 4)},
        {u"multi", 7, std::string("a\0\0\0\0\0", 6)},
        {u"binary", 3, binary},
        {u"unterminated", 1, std::string("a\0", 2)},
        {u"odd dword", 4, std::string("\x01", 1)}}},
  };
  std::string bytes = platform::registry::FormatRegText(blocks);
  ASSERT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  auto ops = platform::registry::ParseRegText(bytes);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 1 + blocks[0].values.size());
  for (std::size_t i = 0; i < blocks[0].values.size(); ++i) {
    const RegValue& expected = blocks[0].values[i];
    const RegValue& got = (*ops)[i + 1].value;
    EXPECT_EQ(got.name, expected.name);
    EXPECT_EQ(got.type, expected.type) << i;
    EXPECT_EQ(got.data, expected.data) << i;
  }
  EXPECT_EQ(platform::registry::FormatValueLine(blocks[0].values[3]),
            u"\"qword\"=hex(b):00,00,05,69,36,c0,d5,01");
  // Long lists wrap within 80 columns with ",\" and two leading blanks.
  std::u16string binary_line = platform::registry::FormatValueLine(blocks[0].values[6]);
  std::size_t start = 0;
  while (start < binary_line.size()) {
    std::size_t end = binary_line.find(u"\r\n", start);
    std::size_t length = (end == std::u16string::npos ? binary_line.size() : end) - start;
    EXPECT_LE(length, 80u);
    if (end == std::u16string::npos)
      break;
    EXPECT_EQ(binary_line[end - 1], u'\\');
    EXPECT_EQ(binary_line.substr(end + 2, 2), u"  ");
    start = end + 2;
  }
}

TEST_F(RegistryStoreTest, HandWrittenTextWithDeletionsParses) {
  std::string text =
      "REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\X]\n\"a\"=hex:01,\\\n  02\n\"b\"=-\n"
      "@=\"default\"\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Y]\n; comment\n";
  auto ops = platform::registry::ParseRegText(text);
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 5u);
  EXPECT_EQ((*ops)[1].value.data, std::string("\x01\x02", 2));
  EXPECT_EQ((*ops)[2].kind, platform::registry::RegTextOperation::Kind::kDeleteValue);
  EXPECT_EQ((*ops)[4].kind, platform::registry::RegTextOperation::Kind::kDeleteKey);
  platform::registry::RegTextError error;
  for (const char* bad :
       {"", "not a header\n", "REGEDIT4\n\"v\"=dword:1\n", "REGEDIT4\n[K]\n\"v\"=dword:123456789\n",
        "REGEDIT4\n[K]\n\"v\"=hex:1g\n", "REGEDIT4\n[K]\n\"v=\"x\"\n", "REGEDIT4\n[K\n"}) {
    EXPECT_FALSE(platform::registry::ParseRegText(bad, &error)) << bad;
  }
}

TEST_F(RegistryStoreTest, ADamagedHiveFileIsReportedAndNeverOverwritten) {
  WriteHostFile(platform::registry::HiveFile(Hive::kLocalMachine), "garbage");
  HKEY key = nullptr;
  EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key),
            static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\X", 0, u"V", 1),
            static_cast<LONG>(ERROR_REGISTRY_CORRUPT));
  EXPECT_EQ(HiveText(), "garbage");
}

// Each child process writes its own values into one shared key, all at once; every value of
// every writer must be there afterwards.
TEST_F(RegistryStoreTest, ConcurrentWriterProcessesLoseNoUpdate) {
  constexpr int kWriters = 6;
  constexpr int kValuesEach = 15;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failures = 0;
      for (int v = 0; v < kValuesEach; ++v) {
        std::u16string name =
            u"w" + std::u16string(1, u'0' + w) + u"v" + std::u16string(1, u'a' + v);
        failures += WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Shared", 0, name.c_str(),
                               static_cast<DWORD>(w * 100 + v)) != 0;
      }
      ::_exit(failures);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int w = 0; w < kWriters; ++w) {
    for (int v = 0; v < kValuesEach; ++v) {
      std::u16string name = u"w" + std::u16string(1, u'0' + w) + u"v" + std::u16string(1, u'a' + v);
      EXPECT_EQ(ReadDword(u"SOFTWARE\\Shared", 0, name.c_str()), w * 100 + v);
    }
  }
}

// Readers in every process keep a parsed hive for as long as the file's inode, date and size stay
// the same. A rename-over write frees an inode number that the next write may take again, and
// DWORD values keep the text's size, so each write must date the hive after the file it
// replaces, also when the host clock has not moved on or stands behind the file's date.
TEST_F(RegistryStoreTest, EveryWriteDatesTheHiveAfterTheFileItReplaces) {
  ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dated", 0, u"Tick", 0), 0);
  struct Situation {
    const char* name;
    time_t hive_ahead_of_clock_s;
  } situations[] = {{"writes within one tick of the host's file clock", 0},
                    {"a host clock set back an hour since the last write", 3600}};
  for (const Situation& situation : situations) {
    SCOPED_TRACE(situation.name);
    if (situation.hive_ahead_of_clock_s > 0) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      timespec dates[2] = {{0, UTIME_OMIT}, {now.tv_sec + situation.hive_ahead_of_clock_s, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, platform::registry::HiveFile(Hive::kLocalMachine).c_str(),
                            dates, 0),
                0);
    }
    std::int64_t before = HiveDate();
    for (DWORD tick = 1; tick <= 20; ++tick) {
      ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Dated", 0, u"Tick", tick), 0);
      std::int64_t after = HiveDate();
      EXPECT_GT(after, before) << "write " << tick;
      before = after;
    }
  }
}

// Two processes take turns: each reads the value the other has just written, then writes its
// own, always of the same size. A process that took the replaced hive for the one it had parsed
// would read a stale value, or write it back and lose the other's change.
TEST_F(RegistryStoreTest, WriterProcessesTakingTurnsSeeEachOthersEqualSizeWrites) {
  constexpr DWORD kTurns = 60;
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    machine::UseMachine(machine_root());  // a process of its own, with its own cache
    int mismatches = 0;
    char token = 0;
    for (DWORD turn = 0; turn < kTurns; ++turn) {
      if (::read(to_child[0], &token, 1) != 1)
        ::_exit(100);
      mismatches += ReadDword(u"SOFTWARE\\Turns", 0, u"Parent") != turn;
      mismatches += WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Turns", 0, u"Child", turn) != 0;
      if (::write(to_parent[1], &token, 1) != 1)
        ::_exit(101);
    }
    ::_exit(mismatches);
  }
  ::close(to_child[0]);
  ::close(to_parent[1]);
  auto take_turns = [&] {
    for (DWORD turn = 0; turn < kTurns; ++turn) {
      ASSERT_EQ(WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Turns", 0, u"Parent", turn), 0);
      char token = 't';
      ASSERT_EQ(::write(to_child[1], &token, 1), 1);
      pollfd answer{to_parent[0], POLLIN, 0};
      ASSERT_EQ(::poll(&answer, 1, 10000), 1) << "the other writer is stuck at turn " << turn;
      ASSERT_EQ(::read(to_parent[0], &token, 1), 1) << "the other writer ended at turn " << turn;
      ASSERT_EQ(ReadDword(u"SOFTWARE\\Turns", 0, u"Child"), turn);
      ASSERT_EQ(ReadDword(u"SOFTWARE\\Turns", 0, u"Parent"), turn);
    }
  };
  take_turns();
  // Closing its pipe ends the other process at its next turn if this one stopped early; one
  // that is stuck is killed.
  ::close(to_child[1]);
  ::close(to_parent[0]);
  if (HasFatalFailure())
    ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (!HasFatalFailure()) {
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "stale reads or failed writes in the other process";
  }
}

// A writer killed at an arbitrary moment leaves a store that still parses.
TEST_F(RegistryStoreTest, AWriterKilledMidWriteLeavesAReadableStore) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (DWORD i = 0;; ++i)
      (void)WriteDword(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Busy", 0, u"Counter", i);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ReadDword(u"SOFTWARE\\Busy", 0, u"Counter") < 20 &&
         std::chrono::steady_clock::now() < deadline) {
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  DWORD error = 0;
  auto hive = platform::registry::LoadHive(Hive::kLocalMachine, error);
  ASSERT_TRUE(hive);
  EXPECT_GE(ReadDword(u"SOFTWARE\\Busy", 0, u"Counter"), 20);
  EXPECT_NE(ReadDword(u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0,
                      u"CurrentMajorVersionNumber"),
            -1);
}

}  // namespace
}  // namespace glint::testing
