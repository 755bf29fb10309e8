// crypt32: signed-message verification, certificate contexts, stores, issuer look-up and the
// subject-against-issuer check over the emulated clock.
#include <gtest/gtest.h>

#include "platform/machine/clock.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"
#include "tests/support/machine_fixture.h"
#include "tests/support/test_pki.h"

namespace glint::testing {
namespace {

// Exercises crypt32's one-call message verification and the certificate functions around it, on
// messages and certificates made afresh for each test. The fixture pins the emulated clock to kNow
// and issues a root and a signer valid around that moment, so time checks do not depend on the
// real date. Tests sign content with these identities, damage or truncate the result, and compare
// the last error with the expected code. Certificate contexts and stores are reference-counted
// handles, so the tests pair what they obtain with a free or close, except where a search takes
// over the previous context.
constexpr std::int64_t kNow = 1704067200;  // 2024-01-01 00:00 UTC
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

class CryptMessageTest : public MachineTest {
 protected:
  // The clock is set in nanoseconds, hence the factor of 1000000000, and the tiny scale keeps it
  // practically still while a test runs. A failed assertion here keeps the test body from running
  // with a wrong clock.
  void SetUp() override {
    MachineTest::SetUp();
    ASSERT_TRUE(machine::SetClockScale(1e-12));
    ASSERT_TRUE(machine::SetClock(kNow * 1000000000LL));
    root_ = MakeRootCa("Root", ValidAround(kNow));
    signer_ = IssueCertificate(root_, "Signer", CertKind::kEndEntity, ValidAround(kNow));
  }
  // The pointer is into the string's own buffer, so the string must outlive its use. A temporary
  // passed inside a call lives until that full expression ends, which is enough for the calls
  // below.
  static const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
  static DWORD Size(const std::string& s) { return static_cast<DWORD>(s.size()); }
  // The local der is gone when this returns, so the result depends on CertCreateCertificateContext
  // keeping its own copy of the encoding, as the API documents. The caller frees the context.
  PCCERT_CONTEXT Context(const Identity& identity) {
    std::string der = identity.Der();
    return CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(der), Size(der));
  }

  // Verifies and returns the last error (0 on success); outputs must be zeroed on failure.
  DWORD VerifyError(const std::string& message, CRYPT_VERIFY_MESSAGE_PARA para) {
    // Both outputs start with recognisable rubbish, so a failure path that forgets to reset them
    // shows up in the expectations below.
    DWORD length = 77;
    PCCERT_CONTEXT signer = reinterpret_cast<PCCERT_CONTEXT>(0x1);
    SetLastError(kSentinel);
    // A null buffer with a length pointer asks for the content size only, yet the message is still
    // fully verified and the signer's context handed out.
    BOOL ok = CryptVerifyMessageSignature(&para, 0, Bytes(message), Size(message), nullptr, &length,
                                          &signer);
    if (ok) {
      CertFreeCertificateContext(signer);
      return 0;
    }
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(signer, nullptr);
    return GetLastError();
  }

  Identity root_, signer_;
  CRYPT_VERIFY_MESSAGE_PARA para_{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kEncoding, 0, nullptr,
                                  nullptr};
};

TEST_F(CryptMessageTest, VerifyMessageSignatureErrors) {
  std::string good = SignContent("content", signer_, {signer_});
  std::string tampered = good;
  // Flipping the lowest bit turns the 'c' of the content into 'b'. The length stays the same, so
  // the message still parses and only the cryptographic check can fail.
  tampered[tampered.find("content")] ^= 1;
  // With signed attributes the content digest is compared with the one stored among them, giving
  // CRYPT_E_HASH_VALUE. Without them the signature covers the content directly, so the same change
  // surfaces as NTE_BAD_SIGNATURE.
  std::string tampered_no_attributes = SignContent("content", signer_, {signer_}, false);
  tampered_no_attributes[tampered_no_attributes.find("content")] ^= 1;
  CRYPT_VERIFY_MESSAGE_PARA bad_size = para_;
  bad_size.cbSize = 4;
  CRYPT_VERIFY_MESSAGE_PARA no_pkcs7 = para_;
  no_pkcs7.dwMsgAndCertEncodingType = X509_ASN_ENCODING;
  // The parse errors depend on where reading stops: no bytes at all, or 40 bytes under a header
  // that promises more, give CRYPT_E_ASN1_EOD, while a first byte that is not a SEQUENCE tag gives
  // CRYPT_E_ASN1_BADTAG.
  struct Case {
    const char* name;
    std::string message;
    CRYPT_VERIFY_MESSAGE_PARA para;
    DWORD error;
  } cases[] = {
      {"bad size", good, bad_size, static_cast<DWORD>(E_INVALIDARG)},
      {"no PKCS #7 encoding", good, no_pkcs7, static_cast<DWORD>(E_INVALIDARG)},
      {"empty", "", para_, CRYPT_E_ASN1_EOD},
      {"not DER", "plain text", para_, CRYPT_E_ASN1_BADTAG},
      {"cut short", good.substr(0, 40), para_, CRYPT_E_ASN1_EOD},
      {"signer not carried", SignContent("content", signer_, {}), para_, CRYPT_E_NOT_FOUND},
      {"digest mismatch", tampered, para_, CRYPT_E_HASH_VALUE},
      {"signature mismatch", tampered_no_attributes, para_, NTE_BAD_SIGNATURE},
      {"valid", good, para_, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VerifyError(c.message, c.para), c.error) << c.name;
}

TEST_F(CryptMessageTest, VerifyMessageSignatureSizeQueryAndCopy) {
  std::string message = SignContent("twelve bytes", signer_, {signer_});
  DWORD length = 0;
  ASSERT_TRUE(CryptVerifyMessageSignature(&para_, 0, Bytes(message), Size(message), nullptr,
                                          &length, nullptr));
  EXPECT_EQ(length, 12u);
  BYTE buffer[16];
  // Four bytes cannot hold the twelve of the content. The call reports the size needed and hands
  // out no signer, so there is nothing to free after this failure.
  length = 4;
  PCCERT_CONTEXT signer = nullptr;
  SetLastError(kSentinel);
  EXPECT_FALSE(CryptVerifyMessageSignature(&para_, 0, Bytes(message), Size(message), buffer,
                                           &length, &signer));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 12u);
  EXPECT_EQ(signer, nullptr);
  // The length is both input and output: it must be set back to the capacity of 16 before the
  // call, and holds 12 after it.
  length = sizeof(buffer);
  ASSERT_TRUE(CryptVerifyMessageSignature(&para_, 0, Bytes(message), Size(message), buffer, &length,
                                          &signer));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "twelve bytes");
  ASSERT_NE(signer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(signer->pbCertEncoded), signer->cbCertEncoded),
            signer_.Der());
  SetLastError(kSentinel);
  // Signer indexes count from zero, so 1 is past the message's only signer.
  EXPECT_FALSE(CryptVerifyMessageSignature(&para_, 1, Bytes(message), Size(message), buffer,
                                           &length, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_UNEXPECTED_MSG_TYPE);
  CertFreeCertificateContext(signer);
}

TEST_F(CryptMessageTest, StoresAndIssuerLookUp) {
  Identity intermediate = IssueCertificate(root_, "Intermediate", CertKind::kCa, ValidAround(kNow));
  Identity leaf = IssueCertificate(intermediate, "Leaf", CertKind::kEndEntity, ValidAround(kNow));
  // The intermediate is carried last, behind the root, so the issuer search below has to match
  // names and cannot pass by taking the first certificate or the leaf's neighbour.
  std::string message = SignContent("x", leaf, {leaf, root_, intermediate});
  SetLastError(kSentinel);
  EXPECT_EQ(CryptGetMessageCertificates(kEncoding, 0, 0, Bytes(std::string("junk")), 4), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  HCERTSTORE store = CryptGetMessageCertificates(kEncoding, 0, 0, Bytes(message), Size(message));
  ASSERT_NE(store, nullptr);

  int count = 0;
  // Passing the previous context back continues the search and frees it, so the loop leaves no
  // context to release. The null that ends it also sets CRYPT_E_NOT_FOUND, checked below.
  for (PCCERT_CONTEXT c = nullptr;
       (c = CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ANY, nullptr, c));)
    ++count;
  EXPECT_EQ(count, 3);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);

  PCCERT_CONTEXT subject = Context(leaf);
  PCCERT_CONTEXT issuer =
      CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_OF, subject, nullptr);
  ASSERT_NE(issuer, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(issuer->pbCertEncoded), issuer->cbCertEncoded),
            intermediate.Der());
  // The root is self-issued and finds itself.
  PCCERT_CONTEXT root = Context(root_);
  PCCERT_CONTEXT self =
      CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_OF, root, nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->cbCertEncoded, root->cbCertEncoded);
  // Continuing after the only match finds nothing and frees the previous context.
  SetLastError(kSentinel);
  // This call consumes self, which is why self is missing from the frees below.
  EXPECT_EQ(CertFindCertificateInStore(store, kEncoding, 0, CERT_FIND_ISSUER_OF, root, self),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  CertFreeCertificateContext(issuer);
  CertFreeCertificateContext(subject);
  CertFreeCertificateContext(root);
  EXPECT_TRUE(CertCloseStore(store, 0));
}

TEST_F(CryptMessageTest, VerifySubjectReturnsTrueWithFlagsOfFailedChecks) {
  Identity expired = IssueCertificate(root_, "Old", CertKind::kEndEntity, ExpiredAt(kNow));
  Identity other = MakeRootCa("Other", ValidAround(kNow));
  PCCERT_CONTEXT root = Context(root_), good = Context(signer_), old = Context(expired),
                 stranger = Context(other);
  const DWORD both = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
  // The flags are both question and answer: the caller sets the checks to make, and the bits still
  // set afterwards are those that failed. Asking for both on an expired certificate leaves just
  // the time bit; a revocation check without a CRL keeps its bit and adds CERT_STORE_NO_CRL_FLAG.
  struct Case {
    const char* name;
    PCCERT_CONTEXT subject, issuer;
    DWORD flags, expected;
  } cases[] = {
      {"valid", good, root, both, 0},
      {"expired", old, root, both, CERT_STORE_TIME_VALIDITY_FLAG},
      {"wrong issuer", good, stranger, both, CERT_STORE_SIGNATURE_FLAG},
      {"revocation has no CRL", good, root, CERT_STORE_REVOCATION_FLAG,
       CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG},
  };
  for (const auto& c : cases) {
    // The call overwrites its flags, so it works on a copy and the table row stays as written.
    DWORD flags = c.flags;
    SetLastError(kSentinel);
    EXPECT_TRUE(CertVerifySubjectCertificateContext(c.subject, c.issuer, &flags)) << c.name;
    EXPECT_EQ(flags, c.expected) << c.name;
    EXPECT_EQ(GetLastError(), kSentinel) << c.name;
  }
  // The time check follows the emulated clock.
  ASSERT_TRUE(machine::SetClock((kNow - 400 * 86400LL) * 1000000000LL));
  // The clock now stands 400 days before kNow, at 1669507200, ahead of the start of the signer's
  // validity. A certificate that passed above therefore fails as not yet valid.
  DWORD flags = CERT_STORE_TIME_VALIDITY_FLAG;
  EXPECT_TRUE(CertVerifySubjectCertificateContext(good, root, &flags));
  EXPECT_EQ(flags, CERT_STORE_TIME_VALIDITY_FLAG);
  // A bit that names no known check makes the call itself fail, unlike a failed check, which still
  // returns TRUE.
  flags = 0x8;
  SetLastError(kSentinel);
  EXPECT_FALSE(CertVerifySubjectCertificateContext(good, root, &flags));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
  // A signature cannot be checked without the issuer's key, so a null issuer is also an outright
  // failure.
  flags = CERT_STORE_SIGNATURE_FLAG;
  EXPECT_FALSE(CertVerifySubjectCertificateContext(good, nullptr, &flags));
  for (auto c : {root, good, old, stranger})
    CertFreeCertificateContext(c);
}

TEST_F(CryptMessageTest, CertificateContextsAndBasicConstraints) {
  SetLastError(kSentinel);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_EOD);
  // 0x04 is the OCTET STRING tag where a certificate must begin with a SEQUENCE, so the error
  // differs from that for empty input.
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, Bytes(std::string("\x04\x01", 2)), 2),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
  PCCERT_CONTEXT root = Context(root_);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->dwCertEncodingType, X509_ASN_ENCODING);
  EXPECT_EQ(root->pCertInfo->dwVersion, 2u);  // v3
  // The result points into the context's own extension array, so root must stay alive until the
  // value has been decoded.
  CERT_EXTENSION* extension = CertFindExtension(
      szOID_BASIC_CONSTRAINTS2, root->pCertInfo->cExtension, root->pCertInfo->rgExtension);
  ASSERT_NE(extension, nullptr);
  CERT_BASIC_CONSTRAINTS2_INFO info{};
  DWORD size = sizeof(info);
  ASSERT_TRUE(CryptDecodeObject(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, extension->Value.pbData,
                                extension->Value.cbData, 0, &info, &size));
  EXPECT_TRUE(info.fCA);
  SetLastError(kSentinel);
  EXPECT_EQ(CertFindExtension("1.2.3", root->pCertInfo->cExtension, root->pCertInfo->rgExtension),
            nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  // Duplicating adds a reference and returns the same pointer, so the two frees below are balanced
  // and not a double free.
  PCCERT_CONTEXT copy = CertDuplicateCertificateContext(root);
  EXPECT_EQ(copy, root);
  EXPECT_TRUE(CertFreeCertificateContext(copy));
  EXPECT_TRUE(CertFreeCertificateContext(root));
  EXPECT_TRUE(CertFreeCertificateContext(nullptr));
}

}  // namespace
}  // namespace glint::testing
