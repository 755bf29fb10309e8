// glint-sign sign --key KEY.pem --cert CERT [--chain CERT]... [--no-certs] --in FILE --out FILE
//     Signs FILE (SHA-256, attached content) into PKCS #7 SignedData DER. The signer's
//     certificate is carried unless --no-certs; each --chain certificate is carried after it.
// glint-sign issue --ca-key KEY.pem --ca-cert CERT --name CN [--ca]
//                  [--machine DIR] [--not-before T] [--days N | --not-after T]
//                  --out-key KEY.pem --out-cert CERT.der
//     Issues a certificate for a new P-256 key under the CA (an end-entity one unless --ca),
//     valid from a day before "now" for N days (365) after it. "Now" is the emulated clock of
//     the machine DIR when given, else the host's clock: a certificate meant for an emulated
//     machine must be valid at that machine's time, whatever the host's date is.
// Certificates are read as DER or PEM. Every input must be read, or the tool fails naming it.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509v3.h>

#include "platform/machine/clock.h"
#include "platform/machine/machine.h"
#include "platform/machine/profile_check.h"
#include "tools/cli/cli.h"
#include "tools/machine/time_text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace cli = glint::tools::cli;
constexpr const char* kTool = "glint-sign";

struct SignArgs {
  std::string key, cert, in, out;
  std::vector<std::string> chain;
  bool no_certs = false;
};

struct IssueArgs {
  std::string ca_key, ca_cert, name, out_key, out_cert;
  std::string machine, not_before, not_after;
  long days = 365;
  bool ca = false;
};

// Seconds since 1970 (UTC).
struct ValidityWindow {
  std::int64_t not_before = 0;
  std::int64_t not_after = 0;
};

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::int64_t kNsPerSecond = 1000000000;

// Every input was checked to exist when the command line was read; a read can still fail (a
// file that vanished or cannot be read), and then the tool stops rather than sign nothing.
bool ReadFile(const std::string& path, std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return false;
  std::ostringstream out;
  out << in.rdbuf();
  bytes = out.str();
  return !in.bad();
}

bool WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  return static_cast<bool>(out);
}

X509* ReadCertificate(const std::string& path) {
  std::string bytes;
  if (!ReadFile(path, bytes))
    return nullptr;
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
  std::string text;
  if (!ReadFile(path, text))
    return nullptr;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

int Fail(const std::string& message) {
  return cli::Failure(kTool, message);
}

int Sign(const SignArgs& args) {
  EVP_PKEY* key = ReadKey(args.key);
  X509* certificate = ReadCertificate(args.cert);
  std::string content;
  bool read = ReadFile(args.in, content);
  if (!key || !certificate || !read) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    return Fail(!key           ? "cannot read a PEM private key from " + args.key
                : !certificate ? "cannot read a certificate (DER or PEM) from " + args.cert
                               : "cannot read " + args.in);
  }
  BIO* data = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  int flags = PKCS7_BINARY | PKCS7_NOCERTS | PKCS7_PARTIAL;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, nullptr, flags);
  bool ok = p7 && PKCS7_sign_add_signer(p7, certificate, key, EVP_sha256(), flags);
  if (ok && !args.no_certs)
    PKCS7_add_certificate(p7, certificate);
  std::string failed = "signing failed";
  for (std::size_t i = 0; ok && i < args.chain.size(); ++i) {
    X509* extra = ReadCertificate(args.chain[i]);
    ok = extra && PKCS7_add_certificate(p7, extra);
    if (!extra)
      failed = "cannot read a certificate (DER or PEM) from " + args.chain[i];
    X509_free(extra);
  }
  ok = ok && PKCS7_final(p7, data, flags) == 1;
  unsigned char* out = nullptr;
  int length = ok ? i2d_PKCS7(p7, &out) : 0;
  if (length > 0 && !WriteFile(args.out, std::string(reinterpret_cast<char*>(out), length))) {
    ok = false;
    failed = "cannot write " + args.out;
  }
  OPENSSL_free(out);
  PKCS7_free(p7);
  BIO_free(data);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return ok && length > 0 ? 0 : Fail(failed);
}

// A random positive 64-bit serial: certificates issued in the same second (a test issuing a
// chain) must not share one, or a verifier cannot tell them apart.
bool SetRandomSerial(X509* certificate) {
  BIGNUM* number = BN_new();
  bool ok = number && BN_rand(number, 64, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
            BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr;
  BN_free(number);
  return ok;
}

void AddExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  if (X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value)) {
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
  }
}

// The time the certificate is issued at: the machine's emulated clock, or the host's.
std::optional<std::int64_t> IssueTime(const IssueArgs& args, std::string& problem) {
  if (args.machine.empty())
    return static_cast<std::int64_t>(std::time(nullptr));
  if (!glint::machine::IsMachine(args.machine)) {
    problem = glint::machine::NoMachineMessage(args.machine);
    return std::nullopt;
  }
  glint::machine::UseMachine(args.machine);
  return glint::machine::EmulatedNowNs() / kNsPerSecond;
}

// Explicit bounds win; otherwise a day of slack before "now" (a verifier whose clock is a
// little behind still accepts it) and --days after it.
std::optional<ValidityWindow> ChooseValidity(const IssueArgs& args, std::string& problem) {
  std::int64_t ns = 0;
  ValidityWindow window;
  auto now = IssueTime(args, problem);
  if (!now)
    return std::nullopt;
  window.not_before = *now - kDaySeconds;
  if (!args.not_before.empty() && glint::tools::ParseUtc(args.not_before, ns))
    window.not_before = ns / kNsPerSecond;
  window.not_after = *now + args.days * kDaySeconds;
  if (!args.not_after.empty() && glint::tools::ParseUtc(args.not_after, ns))
    window.not_after = ns / kNsPerSecond;
  if (window.not_after <= window.not_before) {
    problem = "the certificate would end (" +
              glint::tools::FormatUtc(window.not_after * kNsPerSecond) + ") before it begins (" +
              glint::tools::FormatUtc(window.not_before * kNsPerSecond) + ")";
    return std::nullopt;
  }
  return window;
}

int Issue(const IssueArgs& args) {
  std::string problem;
  auto validity = ChooseValidity(args, problem);
  if (!validity)
    return cli::UsageError(kTool, problem);
  EVP_PKEY* ca_key = ReadKey(args.ca_key);
  X509* ca = ReadCertificate(args.ca_cert);
  if (!ca_key || !ca) {
    EVP_PKEY_free(ca_key);
    X509_free(ca);
    return Fail(!ca_key ? "cannot read a PEM private key from " + args.ca_key
                        : "cannot read a certificate (DER or PEM) from " + args.ca_cert);
  }
  const std::string& name = args.name;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* certificate = X509_new();
  X509_set_version(certificate, 2);
  bool serial = SetRandomSerial(certificate);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(certificate, X509_get_subject_name(ca));
  ASN1_TIME_set(X509_getm_notBefore(certificate), static_cast<time_t>(validity->not_before));
  ASN1_TIME_set(X509_getm_notAfter(certificate), static_cast<time_t>(validity->not_after));
  X509_set_pubkey(certificate, key);
  X509V3_CTX context;
  X509V3_set_ctx(&context, ca, certificate, nullptr, nullptr, 0);
  AddExtension(certificate, &context, NID_basic_constraints,
               args.ca ? "critical,CA:TRUE" : "CA:FALSE");
  AddExtension(certificate, &context, NID_subject_key_identifier, "hash");
  bool ok = serial && X509_sign(certificate, ca_key, EVP_sha256()) > 0;
  unsigned char* der = nullptr;
  int length = ok ? i2d_X509(certificate, &der) : 0;
  ok = length > 0 && WriteFile(args.out_cert, std::string(reinterpret_cast<char*>(der), length));
  OPENSSL_free(der);
  BIO* pem = BIO_new(BIO_s_mem());
  ok = ok && PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* text = nullptr;
  long text_length = BIO_get_mem_data(pem, &text);
  ok = ok && WriteFile(args.out_key, std::string(text, text_length));
  BIO_free(pem);
  X509_free(certificate);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return ok ? 0
            : Fail("issuing failed (or " + args.out_cert + " / " + args.out_key +
                   " cannot be written)");
}

void AddSign(CLI::App& app, SignArgs& args) {
  auto* sign = app.add_subcommand("sign", "sign FILE (SHA-256, attached content) into PKCS #7 DER");
  sign->add_option("--key", args.key, "the signer's PEM private key")
      ->required()
      ->check(cli::ReadableFile());
  sign->add_option("--cert", args.cert, "the signer's certificate (DER or PEM)")
      ->required()
      ->check(cli::ReadableFile());
  sign->add_option("--chain", args.chain, "a certificate to carry after the signer's")
      ->check(cli::ReadableFile());
  sign->add_flag("--no-certs", args.no_certs, "carry no certificate at all");
  sign->add_option("--in", args.in, "the file to sign")->required()->check(cli::ReadableFile());
  sign->add_option("--out", args.out, "the signed message to write")->required();
}

void AddIssue(CLI::App& app, IssueArgs& args) {
  auto* issue = app.add_subcommand("issue", "issue a certificate for a new P-256 key under a CA");
  issue->add_option("--ca-key", args.ca_key, "the CA's PEM private key")
      ->required()
      ->check(cli::ReadableFile());
  issue->add_option("--ca-cert", args.ca_cert, "the CA's certificate (DER or PEM)")
      ->required()
      ->check(cli::ReadableFile());
  issue->add_option("--name", args.name, "the subject's common name")
      ->required()
      ->check(CLI::Validator(
          [](std::string& text) { return text.empty() ? "the name is empty" : std::string(); },
          "CN"));
  issue->add_option("--machine", args.machine,
                    "take \"now\" from this emulated machine's clock, not the host's");
  issue
      ->add_option("--not-before", args.not_before,
                   "valid from this time (default: a day before now)")
      ->check(glint::tools::UtcTime());
  auto* days =
      issue->add_option("--days", args.days, "valid for N days after now (1 to 36500, default 365)")
          ->check(CLI::Range(1L, 36500L));
  issue->add_option("--not-after", args.not_after, "valid until this time")
      ->check(glint::tools::UtcTime())
      ->excludes(days);
  issue->add_flag("--ca", args.ca, "issue a CA certificate");
  issue->add_option("--out-key", args.out_key, "the new PEM private key to write")->required();
  issue->add_option("--out-cert", args.out_cert, "the new DER certificate to write")->required();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Signs files the way the download host's files are signed, and issues signer "
      "certificates under a CA."};
  cli::Configure(app, kTool);
  app.require_subcommand(1);
  SignArgs sign;
  IssueArgs issue;
  AddSign(app, sign);
  AddIssue(app, issue);
  if (auto code = cli::Parse(app, argc, argv))
    return *code;
  return app.got_subcommand("sign") ? Sign(sign) : Issue(issue);
}
