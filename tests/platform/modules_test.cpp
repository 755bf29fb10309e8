// LoadLibraryW / GetProcAddress / FreeLibrary over the machine's system modules.
#include <gtest/gtest.h>

#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the emulated module loader by comparing each returned handle or pointer, and often the
// thread's last error, with what Windows programs expect. Modules are reference counted, so a
// handle stays usable until its loads have been matched by FreeLibrary calls. Failures are
// provoked three ways: by path, by the bitness of the process, and by planned faults.
class ModulesTest : public MachineTest {};

TEST_F(ModulesTest, LoadsSystemModulesByPathAndFindsTheirFunctions) {
  SetLastError(kSentinel);
  HMODULE crypt32 = LoadLibraryW(u"C:\\Windows\\system32\\crypt32.dll");
  ASSERT_NE(crypt32, nullptr);
  EXPECT_EQ(GetLastError(), kSentinel);
  EXPECT_EQ(LoadLibraryW(u"crypt32.dll"), crypt32);  // same module, one more reference
  auto verify = reinterpret_cast<decltype(&CertVerifySubjectCertificateContext)>(
      GetProcAddress(crypt32, "CertVerifySubjectCertificateContext"));
  // The lookup must give the very function this test links against, not a separate stub.
  EXPECT_EQ(verify, &CertVerifySubjectCertificateContext);
  SetLastError(kSentinel);
  EXPECT_EQ(GetProcAddress(crypt32, "NoSuchFunction"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(crypt32));
  EXPECT_NE(GetProcAddress(crypt32, "CertCloseStore"), nullptr);  // still one reference
  EXPECT_TRUE(FreeLibrary(crypt32));
  SetLastError(kSentinel);
  // Two loads took two references and both are now returned, so the error blames the module, not
  // the function name.
  EXPECT_EQ(GetProcAddress(crypt32, "CertCloseStore"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  EXPECT_FALSE(FreeLibrary(crypt32));
}

TEST_F(ModulesTest, MissingFilesAndWrongArchitecture) {
  struct Case {
    const char16_t* path;
    DWORD error;
  } cases[] = {
      {u"C:\\Windows\\system32\\nosuch.dll", ERROR_MOD_NOT_FOUND},
      {u"C:\\Nowhere\\crypt32.dll", ERROR_MOD_NOT_FOUND},
  };
  for (const auto& c : cases) {
    SetLastError(kSentinel);
    EXPECT_EQ(LoadLibraryW(c.path), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // With redirection off a 32-bit program reaches the 64-bit module, which it cannot load.
  RunAs32Bit(true);
  LPVOID old = nullptr;
  ASSERT_TRUE(Wow64DisableWow64FsRedirection(&old));
  SetLastError(kSentinel);
  EXPECT_EQ(LoadLibraryW(u"C:\\Windows\\system32\\advapi32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  ASSERT_TRUE(Wow64RevertWow64FsRedirection(old));
  // The same path that failed above now loads, because redirection is back on.
  HMODULE advapi = LoadLibraryW(u"C:\\Windows\\system32\\advapi32.dll");
  EXPECT_NE(advapi, nullptr);
  FreeLibrary(advapi);
}

TEST_F(ModulesTest, TheFaultPlanRemovesAModuleOrAFunction) {
  ASSERT_TRUE(machine::AddFault({"LoadLibraryW", ERROR_MOD_NOT_FOUND, 0, 1, "", "crypt32"}));
  ASSERT_TRUE(
      machine::AddFault({"GetProcAddress", ERROR_PROC_NOT_FOUND, 0, 1, "", "CryptHashData"}));
  SetLastError(kSentinel);
  EXPECT_EQ(LoadLibraryW(u"crypt32.dll"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  HMODULE advapi = LoadLibraryW(u"advapi32.dll");
  ASSERT_NE(advapi, nullptr);
  EXPECT_EQ(GetProcAddress(advapi, "CryptHashData"), nullptr);
  // The failed load left ERROR_MOD_NOT_FOUND behind, so this value has to come from the lookup
  // itself.
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  // The first lookup used up the planned fault, so the same name is found again.
  EXPECT_NE(GetProcAddress(advapi, "CryptHashData"), nullptr);
  FreeLibrary(advapi);
}

}  // namespace
}  // namespace glint::testing
