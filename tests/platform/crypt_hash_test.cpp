// CryptoAPI hashing: contexts, hash objects and their parameters, with the NTE_* codes Windows
// leaves in the last error.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"

namespace glint::testing {
namespace {

// Walks the CryptoAPI hash calls in the order a caller needs them: acquire a provider, create a
// hash on it, feed data, read parameters, destroy, release. Bad arguments are tried along the way,
// and one macro compares the last error with the expected code. The handles carry the state:
// reading the hash value closes the hash to further data, and a destroyed or released handle is
// refused. The last test gets its failures from the fault plan instead of from bad arguments.
class CryptHashTest : public MachineTest {
 protected:
  HCRYPTPROV Acquire() {
    HCRYPTPROV provider = 0;
    EXPECT_TRUE(
        CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
    return provider;
  }
};

// Plants kSentinel first, so a call that returns FALSE without setting an error is caught instead
// of passing on a stale code. The cast brings the code to the type GetLastError returns.
#define EXPECT_FAILS_WITH(call, code)       \
  do {                                      \
    SetLastError(kSentinel);                \
    EXPECT_FALSE(call);                     \
    EXPECT_EQ(GetLastError(), DWORD(code)); \
  } while (0)

TEST_F(CryptHashTest, AcquireContextWalksArgumentsToAVerifyOnlyContext) {
  HCRYPTPROV provider = 0;
  EXPECT_FAILS_WITH(
      CryptAcquireContextW(nullptr, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT),
      ERROR_INVALID_PARAMETER);
  EXPECT_FAILS_WITH(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, 0x1000),
                    NTE_BAD_FLAGS);
  EXPECT_FAILS_WITH(CryptAcquireContextW(&provider, nullptr, nullptr, 99, CRYPT_VERIFYCONTEXT),
                    NTE_PROV_TYPE_NOT_DEF);
  EXPECT_FAILS_WITH(CryptAcquireContextW(&provider, nullptr, u"No Such Provider", PROV_RSA_AES,
                                         CRYPT_VERIFYCONTEXT),
                    NTE_KEYSET_NOT_DEF);
  // With neither CRYPT_VERIFYCONTEXT nor CRYPT_NEWKEYSET the call asks for an existing key
  // container, and none has been created at this point.
  EXPECT_FAILS_WITH(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, 0),
                    NTE_BAD_KEYSET);
  // The sentinel has to survive the three successful calls below: success leaves the last error
  // alone.
  SetLastError(kSentinel);
  EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_NEWKEYSET));
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  EXPECT_TRUE(CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT));
  EXPECT_EQ(GetLastError(), kSentinel);
  // A release refused for its flags keeps the handle valid, which is why the next release succeeds
  // and only the one after it reports a bad handle.
  EXPECT_FAILS_WITH(CryptReleaseContext(provider, 1), NTE_BAD_FLAGS);
  EXPECT_TRUE(CryptReleaseContext(provider, 0));
  EXPECT_FAILS_WITH(CryptReleaseContext(provider, 0), NTE_BAD_UID);
}

TEST_F(CryptHashTest, Sha256OfKnownInputAndTheParameters) {
  HCRYPTPROV provider = Acquire();
  HCRYPTHASH hash = 0;
  EXPECT_FAILS_WITH(CryptCreateHash(0, CALG_SHA_256, 0, 0, &hash), NTE_BAD_UID);
  EXPECT_FAILS_WITH(CryptCreateHash(provider, 0x1234, 0, 0, &hash), NTE_BAD_ALGID);
  EXPECT_FAILS_WITH(CryptCreateHash(provider, CALG_SHA_256, 0, 1, &hash), NTE_BAD_FLAGS);
  ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash));
  // Splitting the input as "ab" then "c" shows that updates accumulate: the digest checked below
  // is that of "abc".
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("ab"), 2, 0));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>("c"), 1, 0));

  DWORD size = 0, length = sizeof(size);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0));
  EXPECT_EQ(size, 32u);
  DWORD algorithm = 0;
  length = 4;
  ASSERT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&algorithm), &length, 0));
  EXPECT_EQ(algorithm, CALG_SHA_256);
  EXPECT_FAILS_WITH(CryptGetHashParam(hash, 99, nullptr, &length, 0), NTE_BAD_TYPE);

  BYTE value[32];
  std::memset(value, 0xCC, sizeof(value));
  length = 0;
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, nullptr, &length, 0));  // size only
  EXPECT_EQ(length, 32u);
  // One byte short of the 32 needed: the call fails, writes 32 into length and leaves the 0xCC
  // fill untouched. The successful read below relies on that updated length.
  length = 31;
  EXPECT_FAILS_WITH(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0), ERROR_MORE_DATA);
  EXPECT_EQ(length, 32u);
  EXPECT_EQ(value[0], 0xCC);
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value, &length, 0));
  static const BYTE kAbc[4] = {0xba, 0x78, 0x16, 0xbf};  // SHA-256("abc") begins so
  EXPECT_EQ(std::memcmp(value, kAbc, 4), 0);
  // The value was read: the hash is finished.
  EXPECT_FAILS_WITH(CryptHashData(hash, value, 1, 0), NTE_BAD_HASH_STATE);
  EXPECT_TRUE(CryptDestroyHash(hash));
  EXPECT_FAILS_WITH(CryptHashData(hash, value, 1, 0), NTE_BAD_HASH);
  EXPECT_FAILS_WITH(CryptDestroyHash(hash), NTE_BAD_HASH);
  CryptReleaseContext(provider, 0);
}

TEST_F(CryptHashTest, TheFaultPlanFailsEachCall) {
  // An entry is used up by one failure, so the same call made again with the same arguments
  // succeeds and the test can move on to the next function.
  for (const char* call :
       {"CryptAcquireContextW", "CryptCreateHash", "CryptHashData", "CryptGetHashParam"}) {
    ASSERT_TRUE(machine::AddFault({call, 0x8009000Fu, 0, 1, "", ""}));
  }
  HCRYPTPROV provider = 0;
  EXPECT_FAILS_WITH(
      CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT),
      NTE_EXISTS);
  provider = Acquire();
  HCRYPTHASH hash = 0;
  EXPECT_FAILS_WITH(CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash), NTE_EXISTS);
  ASSERT_TRUE(CryptCreateHash(provider, CALG_SHA_256, 0, 0, &hash));
  EXPECT_FAILS_WITH(CryptHashData(hash, reinterpret_cast<const BYTE*>("x"), 1, 0), NTE_EXISTS);
  DWORD size = 0, length = 4;
  EXPECT_FAILS_WITH(
      CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &length, 0), NTE_EXISTS);
  CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
}

}  // namespace
}  // namespace glint::testing
