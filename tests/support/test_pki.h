// A small PKI for tests and the demo: root CAs, intermediate CAs and signers with chosen
// validity and constraints, and PKCS #7 SignedData messages (DER) over some content with the
// certificates a test chooses to carry. Keys are P-256 (fast to make); the development CA of
// the build, an RSA key, can be loaded to sign under the embedded certificate.
//
//   Identity root = MakeRootCa("Test Root", ValidAround(now));
//   Identity signer = IssueCertificate(root, "Signer", CertKind::kEndEntity, ValidAround(now));
//   std::string message = SignContent("payload", signer, {signer});
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace glint::testing {

struct Identity {
  std::shared_ptr<EVP_PKEY> key;
  std::shared_ptr<X509> certificate;
  // The certificate in DER.
  std::string Der() const;
};

// Validity in seconds since 1970 (UTC).
struct Validity {
  std::int64_t not_before;
  std::int64_t not_after;
};
// From a day before `now` to a year after it.
Validity ValidAround(std::int64_t now_seconds);
// Ended a day before `now`.
Validity ExpiredAt(std::int64_t now_seconds);
// Starts a day after `now`.
Validity NotYetValidAt(std::int64_t now_seconds);

enum class CertKind {
  kCa,             // basic constraints CA:TRUE
  kEndEntity,      // basic constraints CA:FALSE
  kNoConstraints,  // no basic constraints at all
};

// A self-signed CA certificate.
Identity MakeRootCa(const std::string& common_name, Validity validity);
// A certificate for a new key, issued and signed by `issuer`.
Identity IssueCertificate(const Identity& issuer,
                          const std::string& common_name,
                          CertKind kind,
                          Validity validity);
// `count` CAs, each issued by the one before, the first by `root`; the last is the deepest.
std::vector<Identity> IssueIntermediates(const Identity& root, int count, Validity validity);

// PKCS #7 SignedData in DER with `content` attached, signed by `signer` (SHA-256), carrying the
// certificates of `carried` in that order (an empty list carries none). With
// `authenticated_attributes` the signature covers a content digest attribute, as signing tools
// do by default.
std::string SignContent(std::string_view content,
                        const Identity& signer,
                        const std::vector<Identity>& carried,
                        bool authenticated_attributes = true);

// A key (PEM) and certificate (DER or PEM) from files, e.g. the build's development CA.
std::optional<Identity> LoadIdentity(const std::filesystem::path& key_pem,
                                     const std::filesystem::path& certificate);
// Writes the key as PEM and the certificate as DER (the files a signing tool is given).
bool SaveIdentity(const Identity& identity,
                  const std::filesystem::path& key_pem,
                  const std::filesystem::path& certificate_der);
// The development CA of this build folder (dev-ca/ca.key, ca.der), when the build made one.
std::optional<Identity> DevelopmentCa();

}  // namespace glint::testing
