// Registry calls against the documented behaviour: the code is returned, the last error is left
// alone; open, create, query, set, delete, enumerate, rights of handles and deleted keys.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/kernel32/process_state.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Checks the registry calls, which report failures through their return value and leave the last
// error as it was. Most calls go through EXPECT_REG, which sets a sentinel, compares the returned
// code and then checks that the sentinel is still there. Create and SetDword prepare keys and
// values; each test opens handles with chosen rights and closes them itself. Keys outlive their
// handles, so a test can create a key, close it at once and open it again with other rights.
constexpr const char16_t* kTestKey = u"SOFTWARE\\Quillmark\\GlintPlayerSAU";

class RegistryCallsTest : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    RunAs32Bit(false);  // one view unless a test asks for WOW64
  }

  // Opens the key if it already exists. The caller closes the returned handle; on failure the
  // check is recorded and the test goes on.
  HKEY Create(HKEY root, const char16_t* path, REGSAM access = KEY_ALL_ACCESS) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExW(root, path, 0, nullptr, 0, access, nullptr, &key, &disposition), 0);
    return key;
  }
  void SetDword(HKEY key, const char16_t* name, DWORD value) {
    EXPECT_EQ(RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), 0);
  }
};

// Every call below must leave the sentinel last error untouched, whatever it returns.
#define EXPECT_REG(call, code)                  \
  do {                                          \
    SetLastError(kSentinel);                    \
    EXPECT_EQ((call), static_cast<LONG>(code)); \
    EXPECT_EQ(GetLastError(), kSentinel);       \
  } while (0)

TEST_F(RegistryCallsTest, OpenWalksFromInvalidArgumentsToSuccess) {
  // Starts as a made-up value, so the null check further down shows that failing opens clear the
  // output.
  HKEY key = reinterpret_cast<HKEY>(0x1234);
  // The key does not exist yet, so this code also shows that the null output is found before the
  // key is looked up.
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, nullptr),
             ERROR_INVALID_PARAMETER);
  EXPECT_REG(RegOpenKeyExW(nullptr, kTestKey, 0, KEY_READ, &key), ERROR_INVALID_HANDLE);
  // A leading backslash is refused, while the trailing one in the successful open below is
  // accepted.
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"\\SOFTWARE", 0, KEY_READ, &key),
             ERROR_BAD_PATHNAME);
  // A key name may have 255 characters; this one is a single character over.
  std::u16string too_long(256, u'x');
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, too_long.c_str(), 0, KEY_READ, &key),
             ERROR_INVALID_PARAMETER);
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, kTestKey));
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"software\\QUILLMARK\\glintplayersau\\", 0,
                           KEY_READ, &key),
             ERROR_SUCCESS);
  EXPECT_REG(RegCloseKey(key), ERROR_SUCCESS);
  // The variable still holds the old handle value, but a closed handle is no longer valid.
  EXPECT_REG(RegCloseKey(key), ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds although no call here opened it.
  EXPECT_REG(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
}

TEST_F(RegistryCallsTest, CreateMakesEveryMissingKeyAndReportsTheDisposition) {
  HKEY key = nullptr;
  DWORD disposition = 0;
  EXPECT_REG(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                             &key, &disposition),
             ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
  RegCloseKey(key);
  EXPECT_REG(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, nullptr, 0, KEY_READ, nullptr, &key,
                             &disposition),
             ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(key);
  // Only the full path was given to the create call, so opening the middle key shows that it was
  // made along the way.
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark", 0, KEY_READ, &key),
             ERROR_SUCCESS);
  // A handle without KEY_CREATE_SUB_KEY cannot create below itself, but may open.
  HKEY child = nullptr;
  // KEY_READ does not include KEY_CREATE_SUB_KEY. The right is needed only when something must be
  // created, so the same handle reaches the existing child below.
  EXPECT_REG(RegCreateKeyExW(key, u"New", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
             ERROR_ACCESS_DENIED);
  EXPECT_REG(
      RegCreateKeyExW(key, u"GlintPlayerSAU", 0, nullptr, 0, KEY_READ, nullptr, &child, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(child);
  RegCloseKey(key);
}

TEST_F(RegistryCallsTest, QueryReturnsDataAsStoredAndSizesInBytes) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kTestKey);
  SetDword(key, u"CheckFrequency", 2);
  const char16_t text[] = u"abc";
  // Sizes are in bytes: three characters and the terminator, two bytes each, make 8.
  ASSERT_EQ(RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), 8), 0);

  DWORD type = 0, size = 0;
  BYTE buffer[16];
  EXPECT_REG(RegQueryValueExW(key, u"Missing", nullptr, &type, buffer, &size),
             ERROR_FILE_NOT_FOUND);
  // A buffer without a size is refused, as the call could not know how much fits.
  EXPECT_REG(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, nullptr),
             ERROR_INVALID_PARAMETER);
  // No buffer: the size only.
  EXPECT_REG(RegQueryValueExW(key, u"Text", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(type, REG_SZ);
  // Too small: 234, the size needed, the buffer untouched.
  std::memset(buffer, 0xAB, sizeof(buffer));
  // Half of the 8 bytes needed. The call replaces this with the full size, so a caller can
  // allocate that much and try again.
  size = 4;
  EXPECT_REG(RegQueryValueExW(key, u"Text", nullptr, &type, buffer, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(buffer[0], 0xAB);
  // A 4-byte value read into 8 bytes fills 4 and says so.
  std::uint64_t wide = 0;
  // `wide` starts at zero and only its low four bytes are written, so it reads as 2 in
  // little-endian order. The lower-case name also shows that value names ignore case.
  size = 8;
  EXPECT_REG(RegQueryValueExW(key, u"checkfrequency", nullptr, &type,
                              reinterpret_cast<BYTE*>(&wide), &size),
             ERROR_SUCCESS);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(wide, 2u);
  RegCloseKey(key);
}

TEST_F(RegistryCallsTest, RightsOfTheHandleAreChecked) {
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, kTestKey));
  HKEY read_only = nullptr, write_only = nullptr;
  // The two handles have opposite rights to one key: KEY_READ can query and enumerate but not
  // write, and KEY_SET_VALUE can write and delete values but not read them.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_READ, &read_only), 0);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kTestKey, 0, KEY_SET_VALUE, &write_only), 0);
  DWORD value = 1, size = 4;
  EXPECT_REG(RegSetValueExW(read_only, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
             ERROR_ACCESS_DENIED);
  // The handle has the right to write, so the failure comes from the null data given with a size
  // of 4.
  EXPECT_REG(RegSetValueExW(write_only, u"V", 0, REG_DWORD, nullptr, 4), ERROR_NOACCESS);
  EXPECT_REG(RegSetValueExW(write_only, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
             ERROR_SUCCESS);
  EXPECT_REG(
      RegQueryValueExW(write_only, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
      ERROR_ACCESS_DENIED);
  EXPECT_REG(RegDeleteValueW(read_only, u"V"), ERROR_ACCESS_DENIED);
  EXPECT_REG(RegDeleteValueW(write_only, u"V"), ERROR_SUCCESS);
  // The second delete finds nothing, which shows that the first one removed the value.
  EXPECT_REG(RegDeleteValueW(write_only, u"V"), ERROR_FILE_NOT_FOUND);
  WCHAR name[32];
  DWORD length = 32;
  EXPECT_REG(RegEnumKeyExW(write_only, 0, name, &length, nullptr, nullptr, nullptr, nullptr),
             ERROR_ACCESS_DENIED);
  RegCloseKey(read_only);
  RegCloseKey(write_only);
}

TEST_F(RegistryCallsTest, DeleteKeyRemovesOnlyLeavesAndInvalidatesOtherHandles) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, kTestKey);
  EXPECT_REG(RegDeleteKeyW(HKEY_LOCAL_MACHINE, nullptr), ERROR_INVALID_PARAMETER);
  // The key still has GlintPlayerSAU below it; a key with subkeys is refused with
  // ERROR_ACCESS_DENIED, whatever the rights of the caller.
  EXPECT_REG(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark"), ERROR_ACCESS_DENIED);
  EXPECT_REG(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark\\Nope"), ERROR_FILE_NOT_FOUND);
  // `key` is still open, and that does not prevent the deletion. Its later uses fail with
  // ERROR_KEY_DELETED, but the handle itself stays valid and must still be closed.
  EXPECT_REG(RegDeleteKeyW(HKEY_LOCAL_MACHINE, kTestKey), ERROR_SUCCESS);
  DWORD value = 1, size = 4;
  EXPECT_REG(RegSetValueExW(key, u"V", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
             ERROR_KEY_DELETED);
  EXPECT_REG(RegQueryValueExW(key, u"V", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size),
             ERROR_KEY_DELETED);
  HKEY child = nullptr;
  EXPECT_REG(RegOpenKeyExW(key, nullptr, 0, KEY_READ, &child), ERROR_KEY_DELETED);
  EXPECT_REG(RegCloseKey(key), ERROR_SUCCESS);
  // The rights of the parent handle do not matter.
  HKEY parent = nullptr;
  RegCloseKey(Create(HKEY_LOCAL_MACHINE, kTestKey));
  // KEY_QUERY_VALUE alone gives no right to change anything, yet both deletions through this
  // handle succeed.
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark", 0, KEY_QUERY_VALUE, &parent),
            0);
  EXPECT_REG(RegDeleteKeyW(parent, u"GlintPlayerSAU"), ERROR_SUCCESS);
  EXPECT_REG(RegDeleteKeyW(parent, u""), ERROR_SUCCESS);  // its own key, now a leaf
  RegCloseKey(parent);
  EXPECT_REG(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quillmark", 0, KEY_READ, &parent),
             ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryCallsTest, EnumerationListsSubkeysByNameAndValuesInCreationOrder) {
  HKEY key = Create(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Enum");
  // Created as b, A, c and expected back as A, b, c, so creation order does not decide for keys.
  for (const char16_t* name : {u"b", u"A", u"c"})
    RegCloseKey(Create(key, name));
  // A key two levels down must not appear in the list; otherwise the joined names would be longer
  // than "Abc".
  RegCloseKey(Create(key, u"A\\deeper"));
  SetDword(key, u"zeta", 1);
  SetDword(key, u"alpha", 2);

  WCHAR name[8];
  std::u16string seen;
  for (DWORD i = 0;; ++i) {
    // Set again on each pass, because the call takes the buffer's size and gives back the name's
    // length without the terminator. After "A" it would be 1, too small for the next name and its
    // terminator.
    DWORD length = 8;
    SetLastError(kSentinel);
    LONG rc = RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(GetLastError(), kSentinel);
    // Running past the last subkey is the normal end of the loop; any other failure stops the test
    // below.
    if (rc == static_cast<LONG>(ERROR_NO_MORE_ITEMS))
      break;
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(length, std::char_traits<char16_t>::length(name));
    seen += name;
  }
  EXPECT_EQ(seen, u"Abc");
  DWORD short_length = 1;  // no room for the terminator
  EXPECT_REG(RegEnumKeyExW(key, 0, name, &short_length, nullptr, nullptr, nullptr, nullptr),
             ERROR_MORE_DATA);

  DWORD length = 8, type = 0, data = 0, size = 4;
  EXPECT_REG(
      RegEnumValueW(key, 0, name, &length, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size),
      ERROR_SUCCESS);
  // zeta was set before alpha, so index 0 follows creation order, not the alphabet.
  EXPECT_EQ(std::u16string(name), u"zeta");
  EXPECT_EQ(data, 1u);
  // The call above left the length of "zeta", 4, here. Index 2 is one past the two values.
  length = 8;
  EXPECT_REG(RegEnumValueW(key, 2, name, &length, nullptr, nullptr, nullptr, nullptr),
             ERROR_NO_MORE_ITEMS);
  RegCloseKey(key);
}

TEST_F(RegistryCallsTest, CurrentUserIsTheLocalSystemHive) {
  HKEY key = nullptr;
  // The test creates nothing first, so this key and its AppData value belong to the machine as set
  // up.
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
                          0, KEY_READ, &key),
            0);
  WCHAR path[MAX_PATH];
  // In bytes, not characters: MAX_PATH is 260, so this is 520.
  DWORD size = sizeof(path);
  EXPECT_EQ(
      RegQueryValueExW(key, u"AppData", nullptr, nullptr, reinterpret_cast<BYTE*>(path), &size), 0);
  EXPECT_EQ(std::u16string(path),
            u"C:\\Windows\\system32\\config\\systemprofile\\AppData\\Roaming");
  RegCloseKey(key);
  // S-1-5-18 is the SID of LocalSystem, whose hive is found under HKEY_USERS by that name.
  ASSERT_EQ(RegOpenKeyExW(HKEY_USERS, u"S-1-5-18\\Software", 0, KEY_READ, &key), 0);
  RegCloseKey(key);
}

TEST_F(RegistryCallsTest, TheFaultPlanFailsACallWithItsCode) {
  // "Frequency" is only part of the value name CheckFrequency, and that is enough to match.
  // Creating the key does not use up the fault, which is bound to RegSetValueExW.
  ASSERT_TRUE(machine::AddFault({"RegSetValueExW", 1013, 0, 1, "", "Frequency"}));
  HKEY key = Create(HKEY_LOCAL_MACHINE, kTestKey);
  DWORD value = 1;
  // The planned number is itself the return value; the last error keeps its sentinel even for an
  // injected failure.
  EXPECT_REG(
      RegSetValueExW(key, u"CheckFrequency", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
      1013);
  // The identical call now succeeds, as the fault covered one call.
  EXPECT_REG(
      RegSetValueExW(key, u"CheckFrequency", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

}  // namespace
}  // namespace glint::testing
