// COM set-up, class creation and GUIDs; UUIDs of the RPC run-time.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>

#include "platform/machine/fault_plan.h"
#include "platform/mstask/mstask.h"
#include "platform/ole32/com.h"
#include "platform/rpcrt4/rpc.h"
#include "platform/taskschd/taskschd.h"
#include "platform/text.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Exercises COM initialization, process-wide security, class creation and the text and random
// forms of GUIDs and UUIDs. The COM tests share state that outlives a single call: an
// initialization count per thread and a security setting per process. The fixture resets security
// before each test and unwinds the count afterwards, so the tests can run in any order. Results
// come back as HRESULT or RPC_STATUS values, and injected faults check how each call reports a
// failure.
class ComTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    // CoInitializeSecurity is accepted once per process, and tests in one run share that process;
    // without the reset the result would depend on which test ran first.
    platform::ResetComSecurityForTesting();
  }
  void TearDown() override {
    // Each successful CoInitializeEx, S_FALSE included, needs its own CoUninitialize. Several
    // tests end with COM still initialized, so this loops until the thread's count is used up.
    while (platform::ComInitializedOnThisThread())
      CoUninitialize();
    MachineTest::TearDown();
  }
};

TEST_F(ComTest, InitializeCountsAndModes) {
  SetLastError(kSentinel);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
  // The refused mode change adds nothing to the count, so the two CoUninitialize calls below
  // balance it.
  EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
  EXPECT_EQ(GetLastError(), kSentinel);  // HRESULT calls leave the last error alone
  CoUninitialize();
  CoUninitialize();
  EXPECT_FALSE(platform::ComInitializedOnThisThread());
}

TEST_F(ComTest, SecurityOncePerProcess) {
  auto call = [] {
    return CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT_PRIVACY,
                                RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
  };
  EXPECT_EQ(call(), S_OK);
  EXPECT_EQ(call(), RPC_E_TOO_LATE);
}

TEST_F(ComTest, CreateInstanceOfTheTaskService) {
  // Starts non-null so that the null check below shows the failed call cleared the output.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             &object),
            CO_E_NOTINITIALIZED);
  EXPECT_EQ(object, nullptr);
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  // COM is initialized by now, so the failure concerns the class itself: CLSID_CTaskScheduler is
  // not CLSID_TaskScheduler, and it is not registered here.
  EXPECT_EQ(CoCreateInstance(CLSID_CTaskScheduler, nullptr, CLSCTX_INPROC_SERVER,
                             IID_ITaskScheduler, &object),
            REGDB_E_CLASSNOTREG);
  ASSERT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             &object),
            S_OK);
  ASSERT_NE(object, nullptr);
  static_cast<ITaskService*>(object)->Release();
}

TEST_F(ComTest, TaskSchedulerTwoIsAbsentBeforeVista) {
  // Version 5.1 is Windows XP. COM is still initialized below, so that the failure cannot be
  // CO_E_NOTINITIALIZED.
  SetProfile("windows", "major", "5");
  SetProfile("windows", "minor", "1");
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskService,
                             &object),
            REGDB_E_CLASSNOTREG);
}

TEST_F(ComTest, FaultPlanFailsEachCall) {
  const char* names[] = {"CoInitializeEx", "CoInitializeSecurity", "CoCreateInstance",
                         "CoCreateGuid"};
  // 0x8000FFFF is E_UNEXPECTED. One call uses up each fault, which is why the second
  // CoInitializeEx below succeeds.
  for (const char* name : names)
    ASSERT_TRUE(machine::AddFault({name, 0x8000FFFF, 0, 1, "", ""}));
  EXPECT_EQ(CoInitializeEx(nullptr, 0), E_UNEXPECTED);
  EXPECT_EQ(CoInitializeSecurity(nullptr, -1, nullptr, nullptr, 6, 3, nullptr, 0, nullptr),
            E_UNEXPECTED);
  ASSERT_EQ(CoInitializeEx(nullptr, 0), S_OK);
  void* object = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TaskScheduler, nullptr, 1, IID_ITaskService, &object),
            E_UNEXPECTED);
  GUID guid{};
  EXPECT_EQ(CoCreateGuid(&guid), E_UNEXPECTED);
  // A Win32 error in the plan comes back wrapped.
  ASSERT_TRUE(machine::AddFault({"CoCreateGuid", 5, 0, 1, "", ""}));
  // 5 is ERROR_ACCESS_DENIED; wrapped as an HRESULT it becomes 0x80070005, which is
  // E_ACCESSDENIED.
  EXPECT_EQ(CoCreateGuid(&guid), E_ACCESSDENIED);
}

TEST(Guid, StringFromGuid2Format) {
  GUID guid = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  WCHAR buffer[40];
  std::fill(std::begin(buffer), std::end(buffer), u'#');
  // The text takes 36 characters, two braces and a terminator, 39 in all, so room for 38 is one
  // too few.
  EXPECT_EQ(StringFromGUID2(guid, buffer, 38), 0);
  EXPECT_EQ(buffer[0], u'#');  // nothing written
  EXPECT_EQ(StringFromGUID2(guid, buffer, 40), 39);
  EXPECT_EQ(std::u16string(buffer), u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
}

TEST(Guid, CoCreateGuidIsVersionFourAndUnique) {
  GUID a{}, b{};
  ASSERT_EQ(CoCreateGuid(&a), S_OK);
  ASSERT_EQ(CoCreateGuid(&b), S_OK);
  EXPECT_FALSE(a == b);
  EXPECT_EQ(a.Data3 >> 12, 4);
  // The variant is the top two bits, binary 10, so this byte lies between 0x80 and 0xBF.
  EXPECT_EQ(a.Data4[0] & 0xC0, 0x80);
}

TEST(Uuid, CreateAndLowerCaseText) {
  UUID uuid = {0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};
  RPC_CSTR text = nullptr;
  ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
  EXPECT_STREQ(reinterpret_cast<char*>(text), "6b29fc40-ca47-1067-b31d-00dd010662da");
  // Takes the address of the pointer so that it can also set it to null.
  EXPECT_EQ(RpcStringFreeA(&text), RPC_S_OK);
  EXPECT_EQ(text, nullptr);
  ASSERT_EQ(UuidCreate(&uuid), RPC_S_OK);
  ASSERT_EQ(UuidToStringA(&uuid, &text), RPC_S_OK);
  // The fixed 4 is the version digit, and [89ab] is the variant seen as a hex digit.
  EXPECT_TRUE(std::regex_match(reinterpret_cast<char*>(text),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  RpcStringFreeA(&text);
}

class UuidFaults : public MachineTest {};

TEST_F(UuidFaults, FaultPlanGivesTheStatus) {
  // RPC statuses come back as plain numbers, not wrapped: 1824 is RPC_S_UUID_LOCAL_ONLY and 14 is
  // RPC_S_OUT_OF_MEMORY.
  ASSERT_TRUE(machine::AddFault({"UuidCreate", 1824, 0, 1, "", ""}));
  ASSERT_TRUE(machine::AddFault({"UuidToStringA", 14, 0, 1, "", ""}));
  UUID uuid{};
  EXPECT_EQ(UuidCreate(&uuid), static_cast<RPC_STATUS>(RPC_S_UUID_LOCAL_ONLY));
  RPC_CSTR text = reinterpret_cast<RPC_CSTR>(1);
  EXPECT_EQ(UuidToStringA(&uuid, &text), RPC_S_OUT_OF_MEMORY);
  EXPECT_EQ(text, nullptr);
}

}  // namespace
}  // namespace glint::testing
