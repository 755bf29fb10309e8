// Signed messages and certificates of crypt32 (wincrypt.h) over OpenSSL: PKCS #7 SignedData
// verification, in-memory certificate stores, certificate contexts, issuer look-up and the
// subject-against-issuer check with times taken from the machine's emulated clock.
#pragma once

#include "platform/advapi32/crypt_hash.h"
#include "platform/win/types.h"

inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

inline constexpr DWORD CERT_FIND_ANY = 0;
inline constexpr DWORD CERT_FIND_ISSUER_OF = 0xC0000;

inline constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x1;
inline constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;
inline constexpr DWORD CERT_STORE_REVOCATION_FLAG = 0x4;
inline constexpr DWORD CERT_STORE_NO_CRL_FLAG = 0x10000;

inline constexpr LPCSTR szOID_BASIC_CONSTRAINTS2 = "2.5.29.19";
// lpszStructType of CryptDecodeObject, an integer constant in a pointer as in wincrypt.h.
inline const LPCSTR X509_BASIC_CONSTRAINTS2 = reinterpret_cast<LPCSTR>(15);

inline constexpr DWORD CRYPT_E_UNEXPECTED_MSG_TYPE = 0x8009200A;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_HASH_VALUE = 0x80091007;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;
inline constexpr DWORD CRYPT_E_SIGNER_NOT_FOUND = 0x8009100E;
inline constexpr DWORD CRYPT_E_ASN1_CORRUPT = 0x80093100;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;

struct CRYPTOAPI_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPTOAPI_BLOB;
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using CRYPT_OBJID_BLOB = CRYPTOAPI_BLOB;

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
};

// The parts of a certificate's decoded form that this project reads.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;  // little-endian, as CryptoAPI keeps it
  CERT_NAME_BLOB Issuer;            // DER
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;  // DER
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};

using HCERTSTORE = void*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
};

using PFN_CRYPT_GET_SIGNER_CERTIFICATE = PCCERT_CONTEXT (*)(void*, DWORD, CERT_INFO*, HCERTSTORE);

struct CRYPT_VERIFY_MESSAGE_PARA {
  DWORD cbSize;
  DWORD dwMsgAndCertEncodingType;
  HCRYPTPROV hCryptProv;
  PFN_CRYPT_GET_SIGNER_CERTIFICATE pfnGetSignerCertificate;
  void* pvGetArg;
};

// CryptVerifyMessageSignature: checks the signature of signer `signer_index` with the signer's
// certificate carried in the message (no chain, time or trust evaluation). On any failure
// *decoded_length = 0 and *signer = NULL. Bad para size or an encoding without PKCS_7:
// E_INVALIDARG; empty input: CRYPT_E_ASN1_EOD (also for a message cut short); bytes that are
// not DER: CRYPT_E_ASN1_BADTAG, other damage CRYPT_E_ASN1_CORRUPT; not SignedData or no such
// signer: CRYPT_E_UNEXPECTED_MSG_TYPE; signer's certificate not carried: CRYPT_E_NOT_FOUND;
// content altered: CRYPT_E_HASH_VALUE (with authenticated attributes) or NTE_BAD_SIGNATURE.
// A null `decoded` asks for the size (the signature is still verified); a short buffer:
// FALSE, ERROR_MORE_DATA, with the size needed.
BOOL CryptVerifyMessageSignature(CRYPT_VERIFY_MESSAGE_PARA* para,
                                 DWORD signer_index,
                                 const BYTE* signed_blob,
                                 DWORD signed_length,
                                 BYTE* decoded,
                                 DWORD* decoded_length,
                                 PCCERT_CONTEXT* signer);
// CryptGetMessageCertificates: an in-memory store of the certificates the message carries;
// NULL with the ASN.1 error code for bytes that are not a PKCS #7 message.
HCERTSTORE CryptGetMessageCertificates(DWORD encoding,
                                       HCRYPTPROV provider,
                                       DWORD flags,
                                       const BYTE* signed_blob,
                                       DWORD signed_length);
// CertCreateCertificateContext: a context for a DER certificate, or NULL with an ASN.1 code.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD length);
// CertFindCertificateInStore: CERT_FIND_ANY or CERT_FIND_ISSUER_OF (subject name equal to the
// subject's issuer name, and the key id equal to its authority key id when both are present).
// The search continues after `previous`, which the call always frees. Nothing more: NULL with
// CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store,
                                          DWORD encoding,
                                          DWORD find_flags,
                                          DWORD find_type,
                                          const void* find_para,
                                          PCCERT_CONTEXT previous);
// CertVerifySubjectCertificateContext: TRUE even when checks fail; each requested check that
// passes has its bit cleared, a failed one keeps it (the last error is left alone). Revocation
// cannot be checked (no CRLs): its bit stays with CERT_STORE_NO_CRL_FLAG added. FALSE with
// E_INVALIDARG for unknown flag bits or a null issuer with the signature check.
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject,
                                         PCCERT_CONTEXT issuer,
                                         DWORD* flags);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT context);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT context);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
// CertFindExtension: the extension with the object id, or NULL with CRYPT_E_NOT_FOUND.
CERT_EXTENSION* CertFindExtension(LPCSTR object_id, DWORD count, CERT_EXTENSION* extensions);
// CryptDecodeObject: only X509_BASIC_CONSTRAINTS2 into CERT_BASIC_CONSTRAINTS2_INFO.
BOOL CryptDecodeObject(DWORD encoding,
                       LPCSTR struct_type,
                       const BYTE* encoded,
                       DWORD length,
                       DWORD flags,
                       void* decoded,
                       DWORD* decoded_length);
