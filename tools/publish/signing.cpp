/*
 * Produces PKCS #7 signed downloads in two passes over the source, so that its content is never in
 * memory whole. Signer::Load yields a signer only when key, certificate, chain and CA fit
 * together. Prepare streams the source through OpenSSL into a detached message, splits that into
 * what goes before and after the content, and keeps the content's SHA-256. WriteSigned asks Holds
 * whether the file in place already carries that message; if not, it writes prefix, content and
 * tail to a pending file and renames it. The layout and digest from Prepare tie the passes
 * together.
 */
#include "tools/publish/signing.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "tools/publish/der_layout.h"
#include "tools/publish/site_folder.h"

namespace glint::publish {
namespace {

constexpr std::size_t kBlockBytes = 1 << 16;
// A signed download's head and tail are a few kilobytes (certificates and one signer); an
// existing file with more around its content is not one this tool wrote.
constexpr std::size_t kMaxHeadOrTailBytes = 1 << 20;

// Turns an OpenSSL free function into a stateless unique_ptr deleter, so that an early return
// releases what was made so far. Bio uses BIO_free_all because PKCS7_dataInit returns a chain of
// BIOs, of which BIO_free would release only the first.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Pkcs7 = std::unique_ptr<PKCS7, Deleter<PKCS7, PKCS7_free>>;
using Digest = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using Store = std::unique_ptr<X509_STORE, Deleter<X509_STORE, X509_STORE_free>>;
using StoreContext = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX, X509_STORE_CTX_free>>;

void FreeCertificateStack(STACK_OF(X509) * stack) {
  sk_X509_free(stack);  // the certificates stay owned by the signer
}
using CertificateStack =
    std::unique_ptr<STACK_OF(X509), Deleter<STACK_OF(X509), FreeCertificateStack>>;

std::optional<std::string> ReadSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad())
    return std::nullopt;
  return out.str();
}

// Null both for an unreadable file and for one without a PEM private key. The memory BIO points
// into `text` instead of copying it, so `text` must outlive `bio`. OpenSSL queues errors per
// thread, so they are cleared before a later call can find them.
std::shared_ptr<EVP_PKEY> ReadKey(const std::filesystem::path& path) {
  auto text = ReadSmallFile(path);
  if (!text)
    return nullptr;
  Bio bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  ERR_clear_error();
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The chain as the service walks it: from the signer through the carried certificates to the
// CA, each issuer a CA certificate. The CA is an anchor whether or not it is self-signed,
// because the service uses only its key.
std::string ChainProblem(X509* certificate,
                         const std::vector<std::shared_ptr<X509>>& chain,
                         X509* ca) {
  Store store(X509_STORE_new());
  StoreContext context(X509_STORE_CTX_new());
  CertificateStack untrusted(sk_X509_new_null());
  if (!store || !context || !untrusted || X509_STORE_add_cert(store.get(), ca) != 1)
    return "out of memory";
  for (const auto& link : chain)
    sk_X509_push(untrusted.get(), link.get());
  if (X509_STORE_CTX_init(context.get(), store.get(), certificate, untrusted.get()) != 1)
    return "out of memory";
  // NO_CHECK_TIME keeps validity dates out of the result, so an expired certificate still loads.
  // Without PARTIAL_CHAIN the walk would go on past an intermediate CA in search of a self-signed
  // root, and fail.
  X509_STORE_CTX_set_flags(context.get(), X509_V_FLAG_NO_CHECK_TIME | X509_V_FLAG_PARTIAL_CHAIN);
  if (X509_verify_cert(context.get()) == 1)
    return {};
  return X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
}

// Gives the 32 raw bytes, not hex, since EVP_PKEY_verify in Holds takes the digest in that form. A
// failure gives an empty string.
std::string Sha256Final(EVP_MD_CTX* digest) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(digest, value, &length) != 1)
    return {};
  return std::string(reinterpret_cast<char*>(value), length);
}

Digest NewSha256() {
  Digest digest(EVP_MD_CTX_new());
  if (digest && EVP_DigestInit_ex(digest.get(), EVP_sha256(), nullptr) != 1)
    digest.reset();
  return digest;
}

// Reads exactly `size` bytes at `offset` (pread: the descriptor's position is not used).
bool ReadAt(int fd, std::uint64_t offset, std::size_t size, std::string& bytes) {
  bytes.resize(size);
  std::size_t done = 0;
  // pread may return fewer bytes than asked, so the loop goes on from `done`. A return of 0 means
  // the end of the file, a failure here because the caller wants exactly `size` bytes.
  while (done < size) {
    ssize_t got = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::shared_ptr<X509> ReadCertificate(const std::filesystem::path& path) {
  auto bytes = ReadSmallFile(path);
  if (!bytes)
    return nullptr;
  // d2i_X509 advances the pointer it is given, hence the separate cursor. PEM is tried only after
  // DER fails, and that failed attempt leaves errors that have to be cleared even when PEM
  // succeeds.
  const unsigned char* cursor = reinterpret_cast<const unsigned char*>(bytes->data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(bytes->size()));
  if (certificate == nullptr) {
    Bio bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
    certificate = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  }
  ERR_clear_error();
  return std::shared_ptr<X509>(certificate, X509_free);
}

std::optional<Signer> Signer::Load(const SignerFiles& files, std::string& error) {
  Signer signer;
  signer.key_ = ReadKey(files.key);
  if (!signer.key_) {
    error = "cannot read a PEM private key from " + files.key.string();
    return std::nullopt;
  }
  signer.certificate_ = ReadCertificate(files.certificate);
  std::shared_ptr<X509> ca = ReadCertificate(files.ca);
  if (!signer.certificate_ || !ca) {
    error = "cannot read a certificate (DER or PEM) from " +
            (signer.certificate_ ? files.ca : files.certificate).string();
    return std::nullopt;
  }
  for (const auto& path : files.chain) {
    signer.chain_.push_back(ReadCertificate(path));
    if (!signer.chain_.back()) {
      error = "cannot read a certificate (DER or PEM) from " + path.string();
      return std::nullopt;
    }
  }
  // ChainProblem never looks at the key, so without this test a key from another pair would pass
  // unnoticed.
  if (X509_check_private_key(signer.certificate_.get(), signer.key_.get()) != 1) {
    ERR_clear_error();
    error = "the key " + files.key.string() + " does not belong to the certificate " +
            files.certificate.string();
    return std::nullopt;
  }
  std::string problem = ChainProblem(signer.certificate_.get(), signer.chain_, ca.get());
  if (!problem.empty()) {
    error = "the certificate " + files.certificate.string() + " does not chain to the CA " +
            files.ca.string() + ": " + problem;
    return std::nullopt;
  }
  return signer;
}

// Signs the content as it streams past; no authenticated attributes, so that the message holds
// nothing that changes from one build to the next (no signing time): the service's check
// needs none.
std::optional<Signer::Prepared> Signer::Prepare(const std::filesystem::path& source,
                                                std::string& error) const {
  // PKCS7_PARTIAL leaves the message open, so that certificates can be added and the content fed
  // in before it is finished. PKCS7_NOATTR makes the signature cover the content's digest
  // directly, which is what Holds verifies.
  constexpr int kFlags = PKCS7_BINARY | PKCS7_DETACHED | PKCS7_NOATTR | PKCS7_PARTIAL;
  Pkcs7 message(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, kFlags));
  bool ok =
      message &&
      PKCS7_sign_add_signer(message.get(), certificate_.get(), key_.get(), EVP_sha256(), kFlags) &&
      PKCS7_add_certificate(message.get(), certificate_.get());
  for (const auto& link : chain_)
    ok = ok && PKCS7_add_certificate(message.get(), link.get());
  // Detaching drops the content from the structure, so the sink made next only hashes what is
  // written to it and discards the bytes.
  ok = ok && PKCS7_set_detached(message.get(), 1);
  Bio sink(ok ? PKCS7_dataInit(message.get(), nullptr) : nullptr);
  Digest digest = NewSha256();
  std::ifstream in(source, std::ios::binary);
  if (!sink || !digest || !in) {
    error = !in ? "cannot read " + source.string() : "cannot set up signing";
    return std::nullopt;
  }
  Prepared detached;
  detached.source = source;
  std::vector<char> block(kBlockBytes);
  // A short last read sets the fail bit, yet gcount still tells how many bytes arrived. A source
  // of 100000 bytes comes as 65536 and then 34464; one of 131072 takes a third round with 0 bytes,
  // which the `got > 0` test skips.
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got > 0 &&
        (BIO_write(sink.get(), block.data(), static_cast<int>(got)) != static_cast<int>(got) ||
         EVP_DigestUpdate(digest.get(), block.data(), got) != 1)) {
      error = "signing " + source.string() + " failed";
      return std::nullopt;
    }
    detached.layout.content_length += got;
  }
  // PKCS7_dataFinal takes the digest from the sink and makes the signature, so it has to follow
  // the last write.
  if (in.bad() || BIO_flush(sink.get()) != 1 || PKCS7_dataFinal(message.get(), sink.get()) != 1) {
    ERR_clear_error();
    error = in.bad() ? "cannot read " + source.string() : "signing " + source.string() + " failed";
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  int length = i2d_PKCS7(message.get(), &der);
  std::string bytes(reinterpret_cast<char*>(der),
                    length > 0 ? static_cast<std::size_t>(length) : 0);
  OPENSSL_free(der);
  auto layout = ParseDetached(bytes);
  if (!layout) {
    error = "signing " + source.string() + " made an unexpected message";
    return std::nullopt;
  }
  // The length counted in the loop is carried over first, because the next line replaces the
  // layout that holds it.
  layout->content_length = detached.layout.content_length;
  detached.layout = std::move(*layout);
  detached.digest = Sha256Final(digest.get());
  return detached;
}

bool Signer::Holds(int existing, const Prepared& expected) const {
  struct stat status {};
  if (::fstat(existing, &status) != 0 || !S_ISREG(status.st_mode))
    return false;
  std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  std::string head;
  std::uint64_t content_offset = 0;
  if (!ReadAt(existing, 0,
              static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxHeadOrTailBytes)), head))
    return false;
  auto found = ParseAttachedHead(head, size, content_offset);
  if (!found || found->outer_oid != expected.layout.outer_oid ||
      found->head_fields != expected.layout.head_fields ||
      found->data_oid != expected.layout.data_oid ||
      found->content_length != expected.layout.content_length)
    return false;
  std::uint64_t tail_offset = content_offset + found->content_length;
  // If the declared content ran past the end of the file, the unsigned subtraction would wrap:
  // size 1000 with tail_offset 1200 gives a number near 2^64, which fails the limit before
  // anything is read.
  if (size - tail_offset > kMaxHeadOrTailBytes ||
      !ReadAt(existing, tail_offset, size - tail_offset, found->tail))
    return false;
  // The signature value is cut out of both tails so that only the rest has to match. These
  // comparisons come before the content is hashed, so a changed certificate is found without
  // reading a whole installer.
  auto split_found = SplitSignature(found->tail);
  auto split_expected = SplitSignature(expected.layout.tail);
  if (!split_found || !split_expected ||
      split_found->unsigned_part != split_expected->unsigned_part ||
      found->Prefix() != head.substr(0, static_cast<std::size_t>(content_offset)))
    return false;
  Digest digest = NewSha256();
  std::string block;
  // ReadAt resizes `block` to the request, so the step equals the bytes just hashed. The last
  // request is cut at tail_offset to keep the tail out of the digest.
  for (std::uint64_t at = content_offset; digest && at < tail_offset; at += block.size()) {
    if (!ReadAt(existing, at,
                static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, tail_offset - at)),
                block) ||
        EVP_DigestUpdate(digest.get(), block.data(), block.size()) != 1)
      return false;
  }
  if (!digest || Sha256Final(digest.get()) != expected.digest)
    return false;
  // Matching content and certificates say nothing about the signature bytes left out of the
  // comparison, so these are verified with the signer's own key. The expected digest can stand for
  // the file's, as the two were just found equal.
  KeyContext verify(EVP_PKEY_CTX_new(key_.get(), nullptr));
  bool valid =
      verify && EVP_PKEY_verify_init(verify.get()) == 1 &&
      EVP_PKEY_CTX_set_signature_md(verify.get(), EVP_sha256()) == 1 &&
      EVP_PKEY_verify(verify.get(),
                      reinterpret_cast<const unsigned char*>(split_found->signature.data()),
                      split_found->signature.size(),
                      reinterpret_cast<const unsigned char*>(expected.digest.data()),
                      expected.digest.size()) == 1;
  ERR_clear_error();
  return valid;
}

SignOutcome Signer::WriteSigned(const Prepared& prepared,
                                int folder,
                                const std::string& name,
                                std::string& error) const {
  const Prepared* detached = &prepared;
  const std::filesystem::path& source = prepared.source;
  Descriptor existing = SiteFolder::OpenExisting(folder, name);
  if (existing.valid() && Holds(existing.get(), *detached))
    return SignOutcome::kUnchanged;
  // A return before Commit destroys `pending`, which removes the temporary file, so a failure
  // leaves the file under `name` as it was.
  auto pending = SiteFolder::CreatePending(folder);
  std::string prefix = detached->layout.Prefix();
  if (!pending || !WriteAll(pending->fd(), prefix.data(), prefix.size())) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return SignOutcome::kFailed;
  }
  // The second pass writes what the first signed; a source that changed in between is refused
  // rather than published with a signature over other bytes.
  Digest digest = NewSha256();
  std::ifstream in(source, std::ios::binary);
  std::vector<char> block(kBlockBytes);
  std::uint64_t copied = 0;
  while (digest && in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    std::size_t got = static_cast<std::size_t>(in.gcount());
    if (got > 0 && (!WriteAll(pending->fd(), block.data(), got) ||
                    EVP_DigestUpdate(digest.get(), block.data(), got) != 1)) {
      error = "cannot write " + name + ": " + std::strerror(errno);
      return SignOutcome::kFailed;
    }
    copied += got;
  }
  // The prefix already written declares content_length, so the number of bytes copied must match
  // it as well as the digest.
  if (!digest || in.bad() || copied != detached->layout.content_length ||
      Sha256Final(digest.get()) != detached->digest) {
    error = source.string() + " changed while it was being signed";
    return SignOutcome::kFailed;
  }
  const std::string& tail = detached->layout.tail;
  if (!WriteAll(pending->fd(), tail.data(), tail.size()) || !pending->Commit(name)) {
    error = "cannot write " + name + ": " + std::strerror(errno);
    return SignOutcome::kFailed;
  }
  return SignOutcome::kWritten;
}

}  // namespace glint::publish
