/*
 * Makes keys, X.509 certificates and PKCS#7 signatures with OpenSSL for tests. New certificates
 * all go through Build, which signs with the issuer's key or, for a root, with the certificate's
 * own. SignContent then signs data with such an identity, and LoadIdentity and SaveIdentity move
 * identities between memory and files. Keys and certificates sit in shared pointers that call
 * OpenSSL's free functions, so copies of an Identity share them. Checked failures in making or
 * signing throw, while loading and saving report through their return values.
 */
#include "tests/support/test_pki.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace glint::testing {
namespace {

constexpr std::int64_t kDay = 86400;

// Takes over the caller's reference; the caller must not free the pointer afterwards.
std::shared_ptr<EVP_PKEY> Own(EVP_PKEY* key) {
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}
std::shared_ptr<X509> Own(X509* certificate) {
  return std::shared_ptr<X509>(certificate, X509_free);
}

void Check(bool ok, const char* what) {
  if (!ok)
    throw std::runtime_error(std::string("test PKI: ") + what);
}

std::shared_ptr<EVP_PKEY> NewKey() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  Check(key != nullptr, "key generation");
  return Own(key);
}

void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  Check(extension != nullptr, "extension");
  // Adds a copy at the end of the list (-1), so the original is still ours to free.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

// Builds and signs a certificate; a null issuer makes it self-signed.
std::shared_ptr<X509> Build(const Identity* issuer,
                            const std::shared_ptr<EVP_PKEY>& key,
                            const std::string& common_name,
                            CertKind kind,
                            Validity validity) {
  // PKCS#7 names a signer by issuer and serial number, so no two certificates made in one process
  // may share a serial; the atomic counter keeps that true across threads.
  static std::atomic<long> next_serial{1000};
  X509* certificate = X509_new();
  // Owned from here on, so the certificate is freed when a later Check throws.
  auto owned = Own(certificate);
  // The field counts from zero: 2 means version 3, the first that allows extensions.
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), next_serial++);
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Glint Test PKI"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // A self-signed certificate names itself as issuer, so this must follow the subject entries
  // above.
  X509_set_issuer_name(certificate,
                       issuer ? X509_get_subject_name(issuer->certificate.get()) : name);
  ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(validity.not_before));
  ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(validity.not_after));
  // The key must be set before the extensions, because the subject key identifier is a hash of it.
  X509_set_pubkey(certificate, key.get());
  X509V3_CTX context;
  X509V3_set_ctx(&context, issuer ? issuer->certificate.get() : certificate, certificate, nullptr,
                 nullptr, 0);
  // A kind other than these two gets no basic constraints at all.
  if (kind == CertKind::kCa)
    AddExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
  else if (kind == CertKind::kEndEntity)
    AddExtension(certificate, &context, NID_basic_constraints, "CA:FALSE");
  AddExtension(certificate, &context, NID_subject_key_identifier, "hash");
  // "always" makes this fail, and Check throw, when the issuer has no subject key identifier to
  // copy.
  if (issuer)
    AddExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
  // Signing comes last, since the signature covers every field and extension set above.
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : key.get();
  Check(X509_sign(certificate, signing_key, EVP_sha256()) > 0, "certificate signature");
  return owned;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

std::string Identity::Der() const {
  unsigned char* out = nullptr;
  // Given a null pointer, OpenSSL allocates the buffer itself, hence the OPENSSL_free. A negative
  // length means failure and gives an empty string.
  int length = i2d_X509(certificate.get(), &out);
  std::string der(reinterpret_cast<char*>(out), length > 0 ? length : 0);
  OPENSSL_free(out);
  return der;
}

// With now at 1700000000 this gives 1699913600 to 1731536000: one day back, 365 days ahead.
Validity ValidAround(std::int64_t now) {
  return {now - kDay, now + 365 * kDay};
}
// The period ended a full day before `now`, so small clock differences do not matter.
Validity ExpiredAt(std::int64_t now) {
  return {now - 365 * kDay, now - kDay};
}
Validity NotYetValidAt(std::int64_t now) {
  return {now + kDay, now + 365 * kDay};
}

Identity MakeRootCa(const std::string& common_name, Validity validity) {
  auto key = NewKey();
  return {key, Build(nullptr, key, common_name, CertKind::kCa, validity)};
}

Identity IssueCertificate(const Identity& issuer,
                          const std::string& common_name,
                          CertKind kind,
                          Validity validity) {
  // The new key belongs to the subject; the issuer's key only signs. The issuer may be of any
  // kind, so a test can also build chains that break the rules.
  auto key = NewKey();
  return {key, Build(&issuer, key, common_name, kind, validity)};
}

std::vector<Identity> IssueIntermediates(const Identity& root, int count, Validity validity) {
  std::vector<Identity> chain;
  for (int i = 0; i < count; ++i) {
    // With a count of 2, the root signs "Intermediate 1", which signs "Intermediate 2"; the last
    // one is meant to issue next. The reference points into the vector, but the new certificate is
    // complete before push_back can move the elements.
    const Identity& issuer = chain.empty() ? root : chain.back();
    chain.push_back(
        IssueCertificate(issuer, "Intermediate " + std::to_string(i + 1), CertKind::kCa, validity));
  }
  return chain;
}

std::string SignContent(std::string_view content,
                        const Identity& signer,
                        const std::vector<Identity>& carried,
                        bool authenticated_attributes) {
  // Reads the content in place without copying it, so it must stay alive until PKCS7_final is
  // done.
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  // BINARY keeps line ends as they are, NOCERTS leaves the signer's certificate out, and PARTIAL
  // holds the message open so that a signer and certificates can still be added.
  int flags = PKCS7_BINARY | PKCS7_NOCERTS | PKCS7_PARTIAL;
  // With attributes the signature covers them, including a digest of the content; without them it
  // covers the content directly.
  if (!authenticated_attributes)
    flags |= PKCS7_NOATTR;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  Check(p7 != nullptr, "message");
  Check(PKCS7_sign_add_signer(p7, signer.certificate.get(), signer.key.get(), EVP_sha256(),
                              flags) != nullptr,
        "signer");
  // The signer's own certificate is in the message only when the caller lists it here too.
  for (const auto& identity : carried)
    PKCS7_add_certificate(p7, identity.certificate.get());
  Check(PKCS7_final(p7, data, flags) == 1, "signature");
  BIO_free(data);
  unsigned char* out = nullptr;
  int length = i2d_PKCS7(p7, &out);
  std::string der(reinterpret_cast<char*>(out), length > 0 ? length : 0);
  OPENSSL_free(out);
  PKCS7_free(p7);
  return der;
}

std::optional<Identity> LoadIdentity(const std::filesystem::path& key_pem,
                                     const std::filesystem::path& certificate) {
  std::string key_text = ReadFile(key_pem);
  std::string cert_bytes = ReadFile(certificate);
  if (key_text.empty() || cert_bytes.empty())
    return std::nullopt;
  BIO* key_bio = BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
  BIO_free(key_bio);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(cert_bytes.data());
  // DER is tried first, then PEM. The parser may move `cursor`, so the second attempt starts again
  // from cert_bytes.
  X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(cert_bytes.size()));
  if (!x509) {
    BIO* cert_bio = BIO_new_mem_buf(cert_bytes.data(), static_cast<int>(cert_bytes.size()));
    x509 = PEM_read_bio_X509(cert_bio, nullptr, nullptr, nullptr);
    BIO_free(cert_bio);
  }
  // One of the two may have loaded; the free functions accept null, so both can be called.
  if (!key || !x509) {
    EVP_PKEY_free(key);
    X509_free(x509);
    return std::nullopt;
  }
  return Identity{Own(key), Own(x509)};
}

bool SaveIdentity(const Identity& identity,
                  const std::filesystem::path& key_pem,
                  const std::filesystem::path& certificate_der) {
  BIO* bio = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and LoadIdentity needs no password.
  bool ok = bio && PEM_write_bio_PrivateKey(bio, identity.key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
  char* text = nullptr;
  long length = ok ? BIO_get_mem_data(bio, &text) : 0;
  std::ofstream key(key_pem, std::ios::binary | std::ios::trunc);
  // `text` points into the BIO's own memory, so the BIO is freed only after this write. When the
  // export failed, length is 0 and the key file is left empty.
  key.write(text, length);
  BIO_free(bio);
  std::string der = identity.Der();
  std::ofstream certificate(certificate_der, std::ios::binary | std::ios::trunc);
  certificate.write(der.data(), static_cast<std::streamsize>(der.size()));
  return ok && key.good() && certificate.good() && !der.empty();
}

std::optional<Identity> DevelopmentCa() {
#ifdef GLINT_BUILD_DIR
  // Gives nothing as well when either file is absent, empty or does not parse.
  std::filesystem::path dir = std::filesystem::path(GLINT_BUILD_DIR) / "dev-ca";
  return LoadIdentity(dir / "ca.key", dir / "ca.der");
#else
  return std::nullopt;
#endif
}

}  // namespace glint::testing
