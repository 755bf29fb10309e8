// Version and system information from the machine profile.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the version and architecture calls against values that each test writes into the machine
// profile. A test sets its profile keys, makes the call, then compares the return value, the
// filled structure and, in most tests, the thread's last error. The last error is set to kSentinel
// beforehand, so a call that left it alone can be told from one that wrote a code. Structures and
// out parameters are likewise preset to values that a correct answer could not contain, which
// shows whether the call wrote them.
class SysinfoTest : public MachineTest {
 protected:
  // Sets all three parts together, so that no case keeps a part of the version from the case
  // before it.
  void SetVersion(const char* major, const char* minor, const char* build) {
    SetProfile("windows", "major", major);
    SetProfile("windows", "minor", minor);
    SetProfile("windows", "build", build);
  }
};

TEST_F(SysinfoTest, GetVersionExRejectsEverySizeButTheTwoStructures) {
  OSVERSIONINFOEXW info;
  // The small structure has 276 bytes (five DWORDs and 128 UTF-16 units) and the extended one 284,
  // so 275, 277, 283 and 285 each miss a valid size by one byte.
  for (DWORD size : {0u, 275u, 277u, 283u, 285u, 1000u}) {
    // The fill comes before the size is set, because it overwrites the size field too.
    std::memset(&info, 0xCC, sizeof(info));
    info.dwOSVersionInfoSize = size;
    SetLastError(kSentinel);
    EXPECT_EQ(GetVersionExW(&info), FALSE) << size;
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER) << size;
    EXPECT_EQ(info.dwMajorVersion, 0xCCCCCCCCu) << "left alone for size " << size;
  }
  SetLastError(kSentinel);
  // Both structure types are passed to this call, so the cast gives the null pointer a definite
  // type.
  EXPECT_EQ(GetVersionExW(static_cast<OSVERSIONINFOW*>(nullptr)), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(SysinfoTest, GetVersionExTellsAnUnmanifestedProcessSixPointTwoFromEightPointOneOn) {
  struct Case {
    const char *major, *minor, *build;
    DWORD want_major, want_minor, want_build;
  } cases[] = {
      {"5", "1", "2600", 5, 1, 2600},   {"6", "0", "6002", 6, 0, 6002},
      {"6", "1", "7601", 6, 1, 7601},   {"6", "2", "9200", 6, 2, 9200},
      {"6", "3", "9600", 6, 2, 9200},   {"10", "0", "19045", 6, 2, 9200},
      {"10", "0", "22631", 6, 2, 9200},
  };
  // Versions up to 6.2 come back as the profile has them; from 6.3 on the build is replaced along
  // with the version, so 10.0.19045 reads as 6.2.9200.
  for (const auto& c : cases) {
    SetVersion(c.major, c.minor, c.build);
    OSVERSIONINFOW info = {};
    info.dwOSVersionInfoSize = sizeof(info);
    SetLastError(kSentinel);
    ASSERT_EQ(GetVersionExW(&info), TRUE);
    EXPECT_EQ(GetLastError(), kSentinel);
    EXPECT_EQ(info.dwMajorVersion, c.want_major) << c.major << "." << c.minor;
    EXPECT_EQ(info.dwMinorVersion, c.want_minor) << c.major << "." << c.minor;
    EXPECT_EQ(info.dwBuildNumber, c.want_build) << c.major << "." << c.minor;
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
  }
}

TEST_F(SysinfoTest, GetVersionExFillsTheExtendedFieldsOnlyForTheLargerStructure) {
  SetVersion("5", "2", "3790");
  SetProfile("windows", "csd_version", "Service Pack 2");
  SetProfile("windows", "service_pack_major", "2");
  SetProfile("windows", "product_type", "3");
  SetProfile("windows", "suite_mask", "0x8000");
  OSVERSIONINFOEXW ex;
  std::memset(&ex, 0xCC, sizeof(ex));
  ex.dwOSVersionInfoSize = sizeof(ex);
  ASSERT_EQ(GetVersionExW(&ex), TRUE);
  EXPECT_EQ(std::u16string(ex.szCSDVersion), u"Service Pack 2");
  EXPECT_EQ(ex.wServicePackMajor, 2);
  // The test sets no minor service pack, so this zero must have been written over the 0xCC fill.
  EXPECT_EQ(ex.wServicePackMinor, 0);
  EXPECT_EQ(ex.wSuiteMask, VER_SUITE_WH_SERVER);
  EXPECT_EQ(ex.wProductType, VER_NT_SERVER);

  // Filled again because the first call wrote the extended fields; wServicePackMajor starts at
  // byte 276, the first one past the small structure.
  std::memset(&ex, 0xCC, sizeof(ex));
  ex.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
  ASSERT_EQ(GetVersionExW(&ex), TRUE);
  EXPECT_EQ(ex.dwMajorVersion, 5u);
  EXPECT_EQ(ex.wServicePackMajor, 0xCCCC) << "beyond the small structure";
}

TEST_F(SysinfoTest, GetVersionExCanBeFailedByTheFaultPlan) {
  machine::FaultEntry fault;
  fault.name = "GetVersionExW";
  fault.error = 31;
  ASSERT_TRUE(machine::AddFault(fault));
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  SetLastError(kSentinel);
  EXPECT_EQ(GetVersionExW(&info), FALSE);
  EXPECT_EQ(GetLastError(), 31u);
  // The entry served one call only, so the second one succeeds.
  EXPECT_EQ(GetVersionExW(&info), TRUE);
}

TEST_F(SysinfoTest, SystemInfoShowsX86ToAWow64ProcessAndTheMachineNatively) {
  struct Case {
    const char* architecture;
    bool is_32bit;
    WORD native, seen;
    BOOL wow64;
  } cases[] = {
      {"AMD64", true, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_INTEL, TRUE},
      {"AMD64", false, PROCESSOR_ARCHITECTURE_AMD64, PROCESSOR_ARCHITECTURE_AMD64, FALSE},
      {"ARM64", true, PROCESSOR_ARCHITECTURE_ARM64, PROCESSOR_ARCHITECTURE_INTEL, TRUE},
      {"x86", true, PROCESSOR_ARCHITECTURE_INTEL, PROCESSOR_ARCHITECTURE_INTEL, FALSE},
  };
  // Only a 32-bit process on a 64-bit machine counts as WOW64 and sees Intel; on x86 the native
  // and the seen architecture agree.
  for (const auto& c : cases) {
    SetProfile("windows", "architecture", c.architecture);
    RunAs32Bit(c.is_32bit);
    SYSTEM_INFO native, seen;
    GetNativeSystemInfo(&native);
    GetSystemInfo(&seen);
    EXPECT_EQ(native.wProcessorArchitecture, c.native) << c.architecture;
    EXPECT_EQ(seen.wProcessorArchitecture, c.seen) << c.architecture;
    EXPECT_GE(native.dwNumberOfProcessors, 1u);
    EXPECT_EQ(native.dwPageSize, 4096u);
    // Neither TRUE nor FALSE, so the comparison below fails unless the call stores an answer.
    BOOL wow64 = 7;
    SetLastError(kSentinel);
    ASSERT_EQ(IsWow64Process(GetCurrentProcess(), &wow64), TRUE);
    EXPECT_EQ(GetLastError(), kSentinel);
    EXPECT_EQ(wow64, c.wow64) << c.architecture << " 32-bit " << c.is_32bit;
  }
}

TEST_F(SysinfoTest, IsWow64ProcessRejectsOtherHandles) {
  BOOL wow64 = 7;
  for (HANDLE bad : {static_cast<HANDLE>(nullptr), reinterpret_cast<HANDLE>(0x1234)}) {
    SetLastError(kSentinel);
    EXPECT_EQ(IsWow64Process(bad, &wow64), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(wow64, 7);
  }
}

TEST_F(SysinfoTest, ServerR2MetricComesFromTheProfile) {
  // Read before the key is set, to pin the default of zero.
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 0);
  SetProfile("windows", "server_r2", "3790");
  SetLastError(kSentinel);
  EXPECT_EQ(GetSystemMetrics(SM_SERVERR2), 3790);
  EXPECT_EQ(GetSystemMetrics(1000), 0);
  EXPECT_EQ(GetLastError(), kSentinel);
}

}  // namespace
}  // namespace glint::testing
