// Certificate contexts, stores, issuer look-up and the subject-against-issuer check.
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>

#include "platform/crypt32/cert_internal.h"
#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/machine/clock.h"

namespace glint::platform::crypt {
namespace {

// FILETIME counts from 1601-01-01; this is the distance from there to 1970-01-01.
constexpr std::int64_t kFileTimeEpochOffsetSeconds = 11644473600LL;

// Seconds since 1970 of an ASN.1 time; false when it cannot be read.
bool TimeSeconds(const ASN1_TIME* time, std::int64_t& seconds) {
  struct tm parts {};
  if (!time || ASN1_TIME_to_tm(time, &parts) != 1)
    return false;
  // timegm reads the fields as UTC, as ASN.1 times are given; mktime would shift them by the local
  // zone.
  seconds = static_cast<std::int64_t>(timegm(&parts));
  return true;
}

// Counts in units of 100 ns, split into a low and a high half. 1970-01-01 gives 0 + 11644473600
// seconds, so 116444736000000000 units: low 0xD53E8000, high 0x019DB1DE. A time that cannot be
// read gives zero in both halves.
FILETIME ToFileTime(const ASN1_TIME* time) {
  std::int64_t seconds = 0;
  if (!TimeSeconds(time, seconds))
    return FILETIME{0, 0};
  std::uint64_t units =
      static_cast<std::uint64_t>(seconds + kFileTimeEpochOffsetSeconds) * 10000000ull;
  return FILETIME{static_cast<DWORD>(units), static_cast<DWORD>(units >> 32)};
}

// The blob borrows the string's buffer, so the string must outlive it and must not be changed,
// moved or reallocated afterwards.
CRYPTOAPI_BLOB Blob(std::string& bytes) {
  return CRYPTOAPI_BLOB{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
}

// Works in two passes because the CERT_EXTENSION entries point into the id and value strings.
// Growing those vectors can move the strings, and short ones keep their characters inside the
// object, so pointers are taken only once both vectors are complete.
void FillExtensions(CertContextImpl& impl) {
  int count = X509_get_ext_count(impl.x509);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(impl.x509, i);
    char id[128] = {};
    OBJ_obj2txt(id, sizeof(id), X509_EXTENSION_get_object(extension), 1);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(extension);
    impl.extension_ids.emplace_back(id);
    impl.extension_values.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                                       ASN1_STRING_length(value));
  }
  for (int i = 0; i < count; ++i) {
    impl.extensions.push_back(
        {impl.extension_ids[i].data(),
         X509_EXTENSION_get_critical(X509_get_ext(impl.x509, i)) ? TRUE : FALSE,
         Blob(impl.extension_values[i])});
  }
}

// Valid only for contexts made by NewContext, since any other CERT_CONTEXT has no holder around
// it. The const is cast away because the reference count and the store link change during a
// context's life.
CertContextImpl* Impl(PCCERT_CONTEXT context) {
  return reinterpret_cast<CertContextImpl*>(const_cast<CERT_CONTEXT*>(context));
}

// Compares names and key ids only. The signature is not looked at here;
// CertVerifySubjectCertificateContext does that.
bool IsIssuerOf(X509* candidate, X509* subject) {
  if (X509_NAME_cmp(X509_get_subject_name(candidate), X509_get_issuer_name(subject)) != 0)
    return false;
  const ASN1_OCTET_STRING* authority = X509_get0_authority_key_id(subject);
  const ASN1_OCTET_STRING* key = X509_get0_subject_key_id(candidate);
  return !authority || !key || ASN1_OCTET_STRING_cmp(authority, key) == 0;
}

// Both ends are inclusive in whole seconds: the clock is cut down to seconds, so half a second
// after not_after still counts as within. A time that cannot be read counts as outside.
bool WithinValidity(X509* certificate) {
  std::int64_t now = machine::EmulatedNowNs() / 1000000000LL;
  std::int64_t not_before = 0, not_after = 0;
  return TimeSeconds(X509_get0_notBefore(certificate), not_before) &&
         TimeSeconds(X509_get0_notAfter(certificate), not_after) && not_before <= now &&
         now <= not_after;
}

}  // namespace

BOOL Fail(DWORD error) {
  SetLastError(error);
  return FALSE;
}

HCERTSTORE StoreOfCertificates(STACK_OF(X509) * carried) {
  std::vector<PCCERT_CONTEXT> certificates;
  for (int i = 0; carried && i < sk_X509_num(carried); ++i) {
    X509* certificate = sk_X509_value(carried, i);
    // NewContext consumes one reference and the message's stack keeps its own, so another is taken
    // first. A certificate that NewContext rejects is left out of the store.
    X509_up_ref(certificate);
    if (PCCERT_CONTEXT context = NewContext(certificate))
      certificates.push_back(context);
  }
  return NewStore(std::move(certificates));
}

std::string NameDer(const X509_NAME* name) {
  // With a null output pointer OpenSSL allocates the buffer itself, which is why it is freed
  // below. A name that does not encode gives an empty string.
  unsigned char* out = nullptr;
  int length = i2d_X509_NAME(name, &out);
  std::string der = length > 0 ? std::string(reinterpret_cast<char*>(out), length) : std::string();
  OPENSSL_free(out);
  return der;
}

// CryptoAPI keeps serial numbers little-endian.
std::string SerialLittleEndian(const ASN1_INTEGER* serial) {
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  std::string bytes(number ? static_cast<std::size_t>(BN_num_bytes(number)) : 0, '\0');
  if (number && !bytes.empty())
    BN_bn2lebinpad(number, reinterpret_cast<unsigned char*>(bytes.data()),
                   static_cast<int>(bytes.size()));
  // Zero has no bytes as a BIGNUM, so serial number 0 is given one zero byte; a failed conversion
  // ends the same way. A serial of 0x0102 becomes the bytes 02 01.
  if (bytes.empty())
    bytes.push_back('\0');
  BN_free(number);
  return bytes;
}

// Consumes the caller's reference to `x509` even on failure, so the caller must not free it after
// a null result. A new context starts with one reference, which CertFreeCertificateContext gives
// back.
PCCERT_CONTEXT NewContext(X509* x509) {
  auto* impl = new CertContextImpl();
  impl->x509 = x509;
  unsigned char* out = nullptr;
  int length = i2d_X509(x509, &out);
  if (length <= 0) {
    X509_free(x509);
    delete impl;
    return nullptr;
  }
  impl->der.assign(reinterpret_cast<char*>(out), length);
  OPENSSL_free(out);
  // The strings and extensions must be filled before `info` takes blobs of them. As `info` and
  // `context` point into the same heap object, that object must not be copied or moved.
  impl->serial = SerialLittleEndian(X509_get0_serialNumber(x509));
  impl->issuer = NameDer(X509_get_issuer_name(x509));
  impl->subject = NameDer(X509_get_subject_name(x509));
  FillExtensions(*impl);
  CERT_INFO& info = impl->info;
  info.dwVersion = static_cast<DWORD>(X509_get_version(x509));
  info.SerialNumber = Blob(impl->serial);
  info.Issuer = Blob(impl->issuer);
  info.Subject = Blob(impl->subject);
  info.NotBefore = ToFileTime(X509_get0_notBefore(x509));
  info.NotAfter = ToFileTime(X509_get0_notAfter(x509));
  info.cExtension = static_cast<DWORD>(impl->extensions.size());
  info.rgExtension = impl->extensions.empty() ? nullptr : impl->extensions.data();
  impl->context = {X509_ASN_ENCODING, reinterpret_cast<BYTE*>(impl->der.data()),
                   static_cast<DWORD>(impl->der.size()), &impl->info, nullptr};
  return &impl->context;
}

// The result is borrowed: it gains no reference and lives as long as the context does.
X509* ContextX509(PCCERT_CONTEXT context) {
  return context ? Impl(context)->x509 : nullptr;
}

// Takes over one reference of each context, released by CertCloseStore. Each context has a single
// store link, so it should be given to one store only.
HCERTSTORE NewStore(std::vector<PCCERT_CONTEXT> certificates) {
  auto* store = new CertStoreImpl{std::move(certificates)};
  for (PCCERT_CONTEXT context : store->certificates)
    Impl(context)->context.hCertStore = store;
  return store;
}

// Judges by the outermost tag and length alone. For 30 82 01 00 the two length bytes give a
// content of 256 and a header of 4: with 200 bytes at hand, 260 > 200 means cut short, while with
// 260 bytes the element is complete and the damage lies inside.
DWORD DerFailure(const BYTE* bytes, DWORD length) {
  if (length == 0 || !bytes)
    return CRYPT_E_ASN1_EOD;
  if (bytes[0] != 0x30)
    return CRYPT_E_ASN1_BADTAG;
  if (length < 2)
    return CRYPT_E_ASN1_EOD;
  std::uint64_t content = bytes[1];
  std::size_t header = 2;
  if (content & 0x80) {
    std::size_t count = content & 0x7F;
    // A count of 0 is the indefinite form, which DER does not allow; four bytes are enough for any
    // length a DWORD can hold.
    if (count == 0 || count > 4)
      return CRYPT_E_ASN1_CORRUPT;
    if (length < 2 + count)
      return CRYPT_E_ASN1_EOD;
    content = 0;
    for (std::size_t i = 0; i < count; ++i)
      content = (content << 8) | bytes[2 + i];
    header += count;
  }
  return header + content > length ? CRYPT_E_ASN1_EOD : CRYPT_E_ASN1_CORRUPT;
}

}  // namespace glint::platform::crypt

using namespace glint::platform;
using namespace glint::platform::crypt;

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length) {
  if (FaultCall("CertCreateCertificateContext"))
    return nullptr;
  if (!(encoding & X509_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // d2i_X509 advances the pointer it is given, so it works on a copy and `encoded` stays at the
  // start for DerFailure.
  const unsigned char* cursor = encoded;
  X509* x509 = (encoded && length) ? d2i_X509(nullptr, &cursor, length) : nullptr;
  if (!x509) {
    SetLastError(DerFailure(encoded, length));
    return nullptr;
  }
  PCCERT_CONTEXT context = NewContext(x509);
  if (!context)
    SetLastError(CRYPT_E_ASN1_CORRUPT);
  return context;
}

// Returns the same pointer with one more reference, not a copy; each duplicate needs its own
// CertFreeCertificateContext.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context) {
  if (context)
    ++Impl(context)->references;
  return context;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT context) {
  if (!context)
    return TRUE;
  CertContextImpl* impl = Impl(context);
  // The test uses the result of the atomic decrement, so when two threads free at once only one
  // sees zero and deletes.
  if (--impl->references == 0) {
    X509_free(impl->x509);
    delete impl;
  }
  return TRUE;
}

// Gives up the store's own references only, so a context that a caller found or duplicated remains
// usable after the store is closed.
BOOL CertCloseStore(HCERTSTORE store, DWORD) {
  if (!store)
    return TRUE;
  auto* impl = static_cast<CertStoreImpl*>(store);
  for (PCCERT_CONTEXT context : impl->certificates) {
    // Cleared before the reference is dropped, as the context may be gone afterwards; one that
    // survives must not keep a pointer to the deleted store.
    Impl(context)->context.hCertStore = nullptr;
    CertFreeCertificateContext(context);
  }
  delete impl;
  return TRUE;
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store,
                                          DWORD,
                                          DWORD,
                                          DWORD find_type,
                                          const void* find_para,
                                          PCCERT_CONTEXT previous) {
  // Every way out has to release `previous` exactly once, the failing ones included, so callers
  // can loop without freeing it themselves.
  auto release_previous = [&] { CertFreeCertificateContext(previous); };
  if (FaultCall("CertFindCertificateInStore")) {
    release_previous();
    return nullptr;
  }
  auto* impl = static_cast<CertStoreImpl*>(store);
  if (!impl || (find_type != CERT_FIND_ANY && find_type != CERT_FIND_ISSUER_OF) ||
      (find_type == CERT_FIND_ISSUER_OF && !find_para)) {
    release_previous();
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  std::size_t start = 0;
  // The position is found by pointer, not by content. A `previous` that is not in this store
  // leaves `start` at 0, so the search begins with the first certificate.
  if (previous) {
    for (std::size_t i = 0; i < impl->certificates.size(); ++i) {
      if (impl->certificates[i] == previous)
        start = i + 1;
    }
  }
  release_previous();
  X509* subject = find_type == CERT_FIND_ISSUER_OF
                      ? ContextX509(static_cast<PCCERT_CONTEXT>(find_para))
                      : nullptr;
  for (std::size_t i = start; i < impl->certificates.size(); ++i) {
    PCCERT_CONTEXT candidate = impl->certificates[i];
    // CERT_FIND_ANY leaves `subject` null, so the next certificate matches at once. The result
    // carries a new reference that belongs to the caller, or to the next call when passed as
    // `previous`.
    if (!subject || IsIssuerOf(ContextX509(candidate), subject))
      return CertDuplicateCertificateContext(candidate);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// `flags` is both request and result. With 0x7, a subject within its validity clears 0x2 (0x5
// left), a good signature clears 0x1 (0x4 left), and revocation adds its marker: 0x10004.
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject,
                                         PCCERT_CONTEXT issuer,
                                         DWORD* flags) {
  if (FaultCall("CertVerifySubjectCertificateContext"))
    return FALSE;
  constexpr DWORD kChecks =
      CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
  // CERT_STORE_NO_CRL_FLAG is not an accepted input bit, so a result such as 0x10004 cannot be
  // passed in again; callers must set the flags anew for each call.
  if (!subject || !flags || (*flags & ~kChecks) ||
      ((*flags & CERT_STORE_SIGNATURE_FLAG) && !issuer))
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  if ((*flags & CERT_STORE_TIME_VALIDITY_FLAG) && WithinValidity(ContextX509(subject)))
    *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
  if (*flags & CERT_STORE_SIGNATURE_FLAG) {
    // The key is borrowed from the issuer's certificate and must not be freed. X509_verify can
    // also return a negative value on error, so only 1 counts as a good signature.
    EVP_PKEY* key = X509_get0_pubkey(ContextX509(issuer));
    if (key && X509_verify(ContextX509(subject), key) == 1)
      *flags &= ~CERT_STORE_SIGNATURE_FLAG;
  }
  if (*flags & CERT_STORE_REVOCATION_FLAG)
    *flags |= CERT_STORE_NO_CRL_FLAG;  // there is no CRL to consult
  return TRUE;
}

// The result points into the caller's array and is valid only as long as that array. A null id or
// array ends in the same not-found error as a missing extension.
CERT_EXTENSION* CertFindExtension(LPCSTR object_id, DWORD count, CERT_EXTENSION* extensions) {
  for (DWORD i = 0; object_id && extensions && i < count; ++i) {
    if (extensions[i].pszObjId && std::strcmp(extensions[i].pszObjId, object_id) == 0)
      return &extensions[i];
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CryptDecodeObject(DWORD encoding,
                       LPCSTR struct_type,
                       const BYTE* encoded,
                       DWORD length,
                       DWORD,
                       void* decoded,
                       DWORD* decoded_length) {
  if (FaultCall("CryptDecodeObject"))
    return FALSE;
  // `struct_type` is compared as a pointer value because the constant is a small integer; reading
  // it as a string would access an invalid address.
  if (!(encoding & X509_ASN_ENCODING) || struct_type != X509_BASIC_CONSTRAINTS2 || !decoded_length)
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  const unsigned char* cursor = encoded;
  BASIC_CONSTRAINTS* constraints =
      (encoded && length) ? d2i_BASIC_CONSTRAINTS(nullptr, &cursor, length) : nullptr;
  if (!constraints)
    return Fail(DerFailure(encoded, length));
  // The separate flag tells a missing path length from a limit of 0, as both leave
  // dwPathLenConstraint at 0.
  CERT_BASIC_CONSTRAINTS2_INFO info{
      constraints->ca ? TRUE : FALSE, constraints->pathlen ? TRUE : FALSE,
      constraints->pathlen ? static_cast<DWORD>(ASN1_INTEGER_get(constraints->pathlen)) : 0};
  BASIC_CONSTRAINTS_free(constraints);
  DWORD needed = sizeof(info);
  // Decoding has already succeeded here, so damaged input fails even when only the size is asked
  // for.
  if (!decoded) {
    *decoded_length = needed;
    return TRUE;
  }
  if (*decoded_length < needed) {
    *decoded_length = needed;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(decoded, &info, needed);
  *decoded_length = needed;
  return TRUE;
}
