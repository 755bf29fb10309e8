// File mappings: results and last errors from invalid arguments to valid
// ones, what a view shows, and that views outlive the handles they were made from.
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the path from file handle to mapping to view, with the last error at each refusal. Put
// writes a file and hands back a fresh handle for CreateFileMappingW, whose result MapViewOfFile
// then takes. The tables list one broken argument per row, and the other tests cover valid views
// and a planned failure.
class MappingTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    SetCurrentDirectoryW(u"C:\\Windows\\Temp");
  }
  // The writing handle is exclusive and must be closed before the second open. The handle returned
  // belongs to the caller, who closes it; access lets a test ask for one that cannot read.
  HANDLE Put(const char16_t* name, const std::string& text, DWORD access = GENERIC_READ) {
    HANDLE file = CreateFileW(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    CloseHandle(file);
    return CreateFileW(name, access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  }
};

// A size of 0 means the file's own length, which is why an empty file has nothing to map. The 100
// bytes asked for exceed the 7 of "content", and a read-only mapping cannot make the file grow.
// Failure is a null handle here, not INVALID_HANDLE_VALUE as with CreateFileW.
TEST_F(MappingTest, CreateFileMappingRefusesWhatItCannotMap) {
  HANDLE readable = Put(u"map.bin", "content");
  HANDLE empty = Put(u"empty.bin", "");
  HANDLE write_only = Put(u"wo.bin", "content", GENERIC_WRITE);
  struct Case {
    const char* what;
    HANDLE file;
    DWORD protect;
    DWORD size;
    const char16_t* name;
    DWORD error;
  } cases[] = {
      {"no file", INVALID_HANDLE_VALUE, PAGE_READONLY, 0, nullptr, ERROR_INVALID_HANDLE},
      {"write-only handle", write_only, PAGE_READONLY, 0, nullptr, ERROR_ACCESS_DENIED},
      {"empty file", empty, PAGE_READONLY, 0, nullptr, ERROR_FILE_INVALID},
      {"beyond the file", readable, PAGE_READONLY, 100, nullptr, ERROR_NOT_ENOUGH_MEMORY},
      {"writable mapping", readable, PAGE_READWRITE, 0, nullptr, ERROR_INVALID_PARAMETER},
      {"named mapping", readable, PAGE_READONLY, 0, u"Local\\Glint", ERROR_NOT_SUPPORTED},
  };
  for (const Case& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(CreateFileMappingW(c.file, nullptr, c.protect, 0, c.size, c.name), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseHandle(readable);
  CloseHandle(empty);
  CloseHandle(write_only);
}

TEST_F(MappingTest, AViewShowsTheFileAndOutlivesItsHandles) {
  std::string text(200000, 'x');
  // Marks both ends, since a run of equal letters would hide a view that is shifted or cut short.
  text.replace(0, 5, "start");
  text.replace(text.size() - 3, 3, "end");
  HANDLE file = Put(u"map.bin", text);
  SetLastError(kSentinel);
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  EXPECT_EQ(GetLastError(), kSentinel);
  auto* view = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  // A length of 0 maps from the offset to the end, here 200000 - 65536 = 134464 bytes. The offset
  // must be a multiple of 65536.
  auto* tail = static_cast<const char*>(MapViewOfFile(mapping, FILE_MAP_READ, 0, 65536, 0));
  ASSERT_NE(tail, nullptr);
  // Both handles are closed before the views are read, so the comparisons below depend on the
  // views alone.
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_TRUE(CloseHandle(file));
  EXPECT_EQ(std::string(view, text.size()), text);
  EXPECT_EQ(std::memcmp(tail, text.data() + 65536, text.size() - 65536), 0);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(UnmapViewOfFile(tail));
  SetLastError(kSentinel);
  // The first unmapping ended the view, so its address no longer names one and a second attempt
  // fails.
  EXPECT_FALSE(UnmapViewOfFile(view));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_ADDRESS);
}

// Offsets must be multiples of 65536, so 4096 is refused although it is a page boundary. 131072 is
// aligned but lies past the 100000 bytes. From 65536 there are 34464 bytes left, fewer than the
// 40000 asked for.
TEST_F(MappingTest, MapViewOfFileChecksAccessOffsetAndLength) {
  HANDLE file = Put(u"map.bin", std::string(100000, 'y'));
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  struct Case {
    const char* what;
    HANDLE mapping;
    DWORD access;
    DWORD offset;
    SIZE_T bytes;
    DWORD error;
  } cases[] = {
      {"a file handle", file, FILE_MAP_READ, 0, 0, ERROR_INVALID_HANDLE},
      {"write access", mapping, FILE_MAP_WRITE, 0, 0, ERROR_ACCESS_DENIED},
      {"unaligned offset", mapping, FILE_MAP_READ, 4096, 0, ERROR_MAPPED_ALIGNMENT},
      {"offset past the end", mapping, FILE_MAP_READ, 131072, 0, ERROR_INVALID_PARAMETER},
      {"length past the end", mapping, FILE_MAP_READ, 65536, 40000, ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(MapViewOfFile(c.mapping, c.access, 0, c.offset, c.bytes), nullptr) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseHandle(mapping);
  CloseHandle(file);
}

TEST_F(MappingTest, TheFaultPlanFailsAViewOfOneFile) {
  // MapViewOfFile receives a mapping and no name, yet the fault is tied to the file gpi.tmp behind
  // it. With 0 calls to pass and 1 to fail, the first view fails.
  ASSERT_TRUE(machine::AddFault({"MapViewOfFile", ERROR_NOT_ENOUGH_MEMORY, 0, 1, "", "gpi.tmp"}));
  HANDLE file = Put(u"gpi.tmp", "content");
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  SetLastError(kSentinel);
  EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0), nullptr);
  // 8 is the value of ERROR_NOT_ENOUGH_MEMORY, the error given to the plan.
  EXPECT_EQ(GetLastError(), 8u);
  // The failed attempt leaves the mapping usable, and the same call now succeeds because the fault
  // is used up.
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  EXPECT_NE(view, nullptr);
  EXPECT_TRUE(UnmapViewOfFile(view));
  CloseHandle(mapping);
  CloseHandle(file);
}

}  // namespace
}  // namespace glint::testing
