// Signing downloads the way the update service accepts them: PKCS #7 SignedData in DER with the
// content attached, SHA-256, the signer's certificate and the given chain carried. Installers
// are streamed (read twice: once to sign, once to write), never held in memory whole.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/publish/der_layout.h"

namespace glint::publish {

struct SignerFiles {
  std::filesystem::path key;                 // PEM private key
  std::filesystem::path certificate;         // DER or PEM
  std::vector<std::filesystem::path> chain;  // carried after the signer's certificate
  std::filesystem::path ca;                  // the CA the service has built in (DER or PEM)
};

// A certificate from a DER or PEM file; null when the file holds none.
std::shared_ptr<X509> ReadCertificate(const std::filesystem::path& path);

enum class SignOutcome { kWritten, kUnchanged, kFailed };

class Signer {
 public:
  // Reads every file and refuses a key that is not the certificate's, and a certificate that
  // does not chain through `chain` to the CA (signatures and CA constraints; the dates are the
  // service's to judge by its own clock, which `check --at` stands in for). Keys are only read.
  static std::optional<Signer> Load(const SignerFiles& files, std::string& error);

  // A source signed as it streams past (the content is not kept): what the file around it
  // will hold, and the content's digest.
  struct Prepared {
    std::filesystem::path source;
    SignedLayout layout;
    std::string digest;
  };
  [[nodiscard]] std::optional<Prepared> Prepare(const std::filesystem::path& source,
                                                std::string& error) const;

  // True when the open file `existing` is the message this signer writes for the prepared
  // content: the same fields, certificates and content, and a signature by this key over it.
  // Only the signature value may differ (ECDSA signatures are randomized).
  [[nodiscard]] bool Holds(int existing, const Prepared& expected) const;

  // Writes the signed message into the file `name` of `folder` unless the file there already
  // holds it (kUnchanged: left untouched).
  SignOutcome WriteSigned(const Prepared& prepared,
                          int folder,
                          const std::string& name,
                          std::string& error) const;

 private:
  Signer() = default;

  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> certificate_;
  std::vector<std::shared_ptr<X509>> chain_;
};

}  // namespace glint::publish
