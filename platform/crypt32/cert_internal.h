// What lies behind crypt32's certificate contexts and stores: an OpenSSL certificate with the
// decoded CERT_INFO that callers read, reference counted as CryptoAPI's contexts are.
#pragma once

#include <openssl/x509.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/crypt32/crypt32.h"

namespace glint::platform::crypt {

struct CertContextImpl {
  CERT_CONTEXT context;  // first, so that a PCCERT_CONTEXT leads back to its holder
  CERT_INFO info;
  X509* x509 = nullptr;
  std::string der, serial, issuer, subject;
  std::vector<std::string> extension_ids, extension_values;
  std::vector<CERT_EXTENSION> extensions;
  std::atomic<int> references{1};
};

struct CertStoreImpl {
  std::vector<PCCERT_CONTEXT> certificates;  // each holds one reference
};

// A new context for `x509`, whose reference passes to the context. Null when it cannot be
// encoded.
PCCERT_CONTEXT NewContext(X509* x509);
X509* ContextX509(PCCERT_CONTEXT context);
HCERTSTORE NewStore(std::vector<PCCERT_CONTEXT> certificates);
// A store with a new context for each certificate that a message carries (`carried` may be
// null: an empty store).
HCERTSTORE StoreOfCertificates(STACK_OF(X509) * carried);

// The end of a failed call: `error` as the last error, FALSE returned.
BOOL Fail(DWORD error);

// The forms CERT_INFO gives a name (DER) and a serial number (little-endian, as CryptoAPI keeps
// it), so that other parts can compare against a CERT_INFO byte for byte.
std::string NameDer(const X509_NAME* name);
std::string SerialLittleEndian(const ASN1_INTEGER* serial);

// The ASN.1 error code for bytes that did not decode: nothing or cut short gives
// CRYPT_E_ASN1_EOD, a first byte that is not a SEQUENCE CRYPT_E_ASN1_BADTAG, anything else
// CRYPT_E_ASN1_CORRUPT.
DWORD DerFailure(const BYTE* bytes, DWORD length);

}  // namespace glint::platform::crypt
