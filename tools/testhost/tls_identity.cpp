/*
 * Builds X.509 certificates with OpenSSL and stores them and their keys as PEM files.
 * PrepareTlsFiles obtains a CA through LoadCa or MakeCa, then signs a new server certificate with
 * the CA's key. NewCertificate leaves the issuer, extensions and signature to its callers, which
 * sign last because the signature covers everything else. The smart pointers own the OpenSSL and
 * stdio objects, so early returns release them.
 */
#include "tools/testhost/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>

namespace glint::testhost {
namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// unique_ptr skips the deleter for a null pointer, so fclose never sees the result of a failed
// fopen.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

Key NewKey() {
  return Key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
}

bool AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  // The context tells OpenSSL where computed values come from: "hash" uses the subject's public
  // key, and "keyid:always" uses the issuer's subject key identifier. The key must therefore be
  // set before this runs.
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension =
      X509V3_EXT_conf_nid(nullptr, &context, nid, const_cast<char*>(value.c_str()));
  if (extension == nullptr)
    return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked; -1
  // appends it.
  bool ok = X509_add_ext(certificate, extension, -1) == 1;
  X509_EXTENSION_free(extension);
  return ok;
}

Certificate NewCertificate(EVP_PKEY* key, const std::string& common_name, long days) {
  Certificate certificate(X509_new(), &X509_free);
  if (!certificate)
    return certificate;
  // Versions count from 0, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(certificate.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear, the DER integer needs no leading zero byte and takes at most 16 bytes.
  serial[0] &= 0x7F;
  BIGNUM* number = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate.get()));
  BN_free(number);
  // Valid from a day ago, so that clock skew between host and test never matters.
  X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -86400);
  // Counted from now, not from notBefore: 30 days gives a span of 31. The CA's 3650 days make
  // 315360000 seconds, which fits a 32-bit long.
  X509_gmtime_adj(X509_getm_notAfter(certificate.get()), days * 86400);
  X509_set_pubkey(certificate.get(), key);
  // The name still belongs to the certificate, so the entries change it in place and it must not
  // be freed here.
  X509_NAME* name = X509_get_subject_name(certificate.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Glint test hosts"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return certificate;
}

bool WritePem(const std::filesystem::path& path, X509* certificate, EVP_PKEY* key) {
  File file(std::fopen(path.c_str(), "wb"));
  if (!file)
    return false;
  // Callers pass either a certificate or a key and null for the other. Keys are written without a
  // cipher, so LoadCa needs no passphrase.
  if (certificate != nullptr)
    return PEM_write_X509(file.get(), certificate) == 1;
  return PEM_write_PrivateKey(file.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool LoadCa(const std::filesystem::path& folder, Key& key, Certificate& certificate) {
  File key_file(std::fopen((folder / "ca.key").c_str(), "rb"));
  File certificate_file(std::fopen((folder / "ca.pem").c_str(), "rb"));
  if (!key_file || !certificate_file)
    return false;
  key.reset(PEM_read_PrivateKey(key_file.get(), nullptr, nullptr, nullptr));
  certificate.reset(PEM_read_X509(certificate_file.get(), nullptr, nullptr, nullptr));
  // Both files must parse. After a failure one pointer may already be set, but MakeCa replaces
  // both.
  return key && certificate;
}

bool MakeCa(const std::filesystem::path& folder, Key& key, Certificate& certificate) {
  key = NewKey();
  if (!key)
    return false;
  certificate = NewCertificate(key.get(), "Glint Test TLS CA", 3650);
  if (!certificate)
    return false;
  // A root names itself as issuer, and its own key signs it below.
  X509_set_issuer_name(certificate.get(), X509_get_subject_name(certificate.get()));
  bool ok =
      AddExtension(certificate.get(), certificate.get(), NID_basic_constraints,
                   "critical,CA:TRUE") &&
      AddExtension(certificate.get(), certificate.get(), NID_key_usage,
                   "critical,keyCertSign,cRLSign") &&
      AddExtension(certificate.get(), certificate.get(), NID_subject_key_identifier, "hash") &&
      X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
  return ok && WritePem(folder / "ca.key", nullptr, key.get()) &&
         WritePem(folder / "ca.pem", certificate.get(), nullptr);
}

}  // namespace

bool PrepareTlsFiles(const std::filesystem::path& folder,
                     const std::vector<std::string>& names,
                     TlsFiles& files,
                     std::string& message) {
  // An existing folder is no error. If creating it fails, that shows when the CA files cannot be
  // opened or written.
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  Key ca_key(nullptr, &EVP_PKEY_free);
  Certificate ca(nullptr, &X509_free);
  // MakeCa runs only when loading fails, so a CA already in a trust store stays in use across
  // starts.
  if (!LoadCa(folder, ca_key, ca) && !MakeCa(folder, ca_key, ca)) {
    message = "cannot create the test CA in " + folder.string();
    return false;
  }
  Key key = NewKey();
  std::string first = names.empty() ? "localhost" : names.front();
  Certificate server =
      key ? NewCertificate(key.get(), first, 30) : Certificate(nullptr, &X509_free);
  if (!server) {
    message = "cannot create the server certificate";
    return false;
  }
  std::string alt_names = "DNS:localhost,IP:127.0.0.1";
  for (const auto& name : names)
    alt_names += ",DNS:" + name;
  X509_set_issuer_name(server.get(), X509_get_subject_name(ca.get()));
  // The chain stops at the first extension that fails, so an incomplete certificate is neither
  // signed nor written. X509_sign returns the signature's size, hence the test for more than 0.
  bool ok = AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
            AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
            AddExtension(server.get(), ca.get(), NID_subject_alt_name, alt_names) &&
            AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always") &&
            X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
  files.ca_certificate = folder / "ca.pem";
  files.server_certificate = folder / "server.pem";
  files.server_key = folder / "server.key";
  if (!ok || !WritePem(files.server_certificate, server.get(), nullptr) ||
      !WritePem(files.server_key, nullptr, key.get())) {
    message = "cannot write the server certificate to " + folder.string();
    return false;
  }
  return true;
}

}  // namespace glint::testhost
