// glint-sign sign --key KEY.pem --cert CERT [--chain CERT]... [--no-certs] --in FILE --out FILE
//     Signs FILE (SHA-256, attached content) into PKCS #7 SignedData DER. The signer's
//     certificate is carried unless --no-certs; each --chain certificate is carried after it.
// glint-sign issue --ca-key KEY.pem --ca-cert CERT --name CN [--days N] [--ca]
//                  --out-key KEY.pem --out-cert CERT.der
//     Issues a certificate for a new P-256 key under the CA (an end-entity one unless --ca).
// Certificates are read as DER or PEM.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Arguments {
  std::map<std::string, std::vector<std::string>> values;
  std::map<std::string, bool> flags;
  std::string One(const std::string& name) const {
    auto it = values.find(name);
    return it == values.end() || it->second.empty() ? std::string() : it->second.back();
  }
};

Arguments Parse(int argc, char** argv) {
  Arguments args;
  for (int i = 2; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--no-certs" || name == "--ca")
      args.flags[name] = true;
    else if (i + 1 < argc)
      args.values[name].push_back(argv[++i]);
  }
  return args;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

X509* ReadCertificate(const std::string& path) {
  std::string bytes = ReadFile(path);
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes.data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size()));
  if (!certificate) {
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  return certificate;
}

EVP_PKEY* ReadKey(const std::string& path) {
  std::string text = ReadFile(path);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

int Fail(const std::string& message) {
  std::cerr << "glint-sign: " << message << "\n";
  return 1;
}

int Sign(const Arguments& args) {
  EVP_PKEY* key = ReadKey(args.One("--key"));
  X509* certificate = ReadCertificate(args.One("--cert"));
  if (!key || !certificate)
    return Fail("cannot read --key or --cert");
  std::string content = ReadFile(args.One("--in"));
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  int flags = PKCS7_BINARY | PKCS7_NOCERTS | PKCS7_PARTIAL;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  bool ok = p7 && PKCS7_sign_add_signer(p7, certificate, key, EVP_sha256(), flags);
  if (ok && !args.flags.count("--no-certs"))
    PKCS7_add_certificate(p7, certificate);
  auto chain = args.values.find("--chain");
  for (std::size_t i = 0; ok && chain != args.values.end() && i < chain->second.size(); ++i) {
    X509* extra = ReadCertificate(chain->second[i]);
    ok = extra && PKCS7_add_certificate(p7, extra);
    X509_free(extra);
  }
  ok = ok && PKCS7_final(p7, data, flags) == 1;
  unsigned char* out = nullptr;
  int length = ok ? i2d_PKCS7(p7, &out) : 0;
  ok =
      length > 0 && WriteFile(args.One("--out"), std::string(reinterpret_cast<char*>(out), length));
  OPENSSL_free(out);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok ? 0 : Fail("signing failed");
}

void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value)) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

int Issue(const Arguments& args) {
  EVP_PKEY* ca_key = ReadKey(args.One("--ca-key"));
  X509* ca = ReadCertificate(args.One("--ca-cert"));
  std::string name = args.One("--name");
  if (!ca_key || !ca || name.empty())
    return Fail("cannot read --ca-key or --ca-cert, or --name missing");
  long days = args.One("--days").empty() ? 365 : std::stol(args.One("--days"));
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), static_cast<long>(std::time(nullptr)));
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(ca));
  X509_gmtime_adj(X509_getm_notBefore(certificate), -86400);
  X509_gmtime_adj(X509_getm_notAfter(certificate), days * 86400);
  X509_set_pubkey(certificate, key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, ca, certificate, nullptr, nullptr, 0);
  AddExtension(certificate, &context, NID_basic_constraints,
               args.flags.count("--ca") ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(certificate, &context, NID_subject_key_identifier, "hash");
  bool ok = X509_sign(certificate, ca_key, EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  int length = ok ? i2d_X509(certificate, &der) : 0;
  ok = length > 0 &&
       WriteFile(args.One("--out-cert"), std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  BIO* pem = BIO_new(BIO_s_mem());
  ok = ok && PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  long text_length = BIO_get_mem_data(pem, &text);
  ok = ok && WriteFile(args.One("--out-key"), std::string(text, text_length));
  BIO_free(pem);
  X509_free(certificate);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return ok ? 0 : Fail("issuing failed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  Arguments args = Parse(argc, argv);
  if (command == "sign" && !args.One("--in").empty() && !args.One("--out").empty())
    return Sign(args);
  if (command == "issue" && !args.One("--out-key").empty() && !args.One("--out-cert").empty())
    return Issue(args);
  std::cerr << "usage: glint-sign sign --key KEY.pem --cert CERT [--chain CERT]... [--no-certs] "
               "--in FILE --out FILE\n"
               "       glint-sign issue --ca-key KEY.pem --ca-cert CERT --name CN [--days N] "
               "[--ca] --out-key KEY.pem --out-cert CERT.der\n";
  return 2;
}
