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
inline constexpr DWORD CRYPT_E_ASN1_LARGE = 0x80093104;
inline constexpr DWORD CRYPT_E_MSG_ERROR = 0x80091001;
inline constexpr DWORD CRYPT_E_INVALID_MSG_TYPE = 0x80091004;
inline constexpr DWORD CRYPT_E_CONTROL_TYPE = 0x8009100C;
inline constexpr DWORD CRYPT_E_STREAM_MSG_NOT_READY = 0x80091010;
inline constexpr DWORD CRYPT_E_STREAM_INSUFFICIENT_DATA = 0x80091011;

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

// Low-level messages, decoded as a stream: CryptMsgOpenToDecode, CryptMsgUpdate, CryptMsgGetParam,
// CryptMsgControl, CryptMsgClose, and the store of a message's certificates.
using HCRYPTMSG = void*;
// Receives decoded content as it arrives; FALSE stops the decode (the update that called it
// fails with the last error the callback left).
using PFN_CMSG_STREAM_OUTPUT = BOOL (*)(const void* arg, BYTE* data, DWORD length, BOOL final);
struct CMSG_STREAM_INFO {
  DWORD cbContent;  // CMSG_INDEFINITE_LENGTH when unknown; not needed to decode
  PFN_CMSG_STREAM_OUTPUT pfnStreamOutput;
  void* pvArg;
};
inline constexpr DWORD CMSG_INDEFINITE_LENGTH = 0xFFFFFFFF;
inline constexpr DWORD CMSG_SIGNED = 2;
inline constexpr DWORD CMSG_TYPE_PARAM = 1;
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;
inline constexpr DWORD CMSG_SIGNER_CERT_INFO_PARAM = 7;
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;
inline constexpr DWORD CMSG_CERT_PARAM = 12;
inline constexpr DWORD CMSG_CTRL_VERIFY_SIGNATURE = 1;
// lpszStoreProvider of CertOpenStore, an integer constant in a pointer as in wincrypt.h.
inline const LPCSTR CERT_STORE_PROV_MSG = reinterpret_cast<LPCSTR>(1);

// CryptMsgOpenToDecode: a message to decode, of type 0 (any) or CMSG_SIGNED; only SignedData
// with data content is decoded. An encoding without PKCS_7, another type, or a recipient:
// NULL with E_INVALIDARG. With `stream` the content goes to its callback piece by piece as
// CryptMsgUpdate decodes it (the final piece, or an empty call, with final = TRUE) and is not
// kept; without, it is kept for CMSG_CONTENT_PARAM. Only the message's start up to its content
// and its end after the content (certificates and signer infos, at most 4 MiB) are held.
HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding,
                               DWORD flags,
                               DWORD message_type,
                               HCRYPTPROV provider,
                               CERT_INFO* recipient,
                               CMSG_STREAM_INFO* stream);
// CryptMsgUpdate: decodes the next piece. Definite-length DER with the content in one primitive
// OCTET STRING is decoded; indefinite lengths and constructed content: CRYPT_E_ASN1_BADTAG.
// Other tags where the structure needs one: CRYPT_E_ASN1_BADTAG; lengths that do not nest:
// CRYPT_E_ASN1_CORRUPT; a type other than signed data: CRYPT_E_INVALID_MSG_TYPE; certificates and
// signer infos beyond the cap: CRYPT_E_ASN1_LARGE; bytes after the message: CRYPT_E_ASN1_CORRUPT;
// `final` before the message is complete: CRYPT_E_STREAM_INSUFFICIENT_DATA. After a failure, or
// after the final piece: CRYPT_E_MSG_ERROR. A null message: E_INVALIDARG.
BOOL CryptMsgUpdate(HCRYPTMSG message, const BYTE* data, DWORD length, BOOL final);
// CryptMsgGetParam: CMSG_TYPE_PARAM, CMSG_SIGNER_COUNT_PARAM, CMSG_CERT_COUNT_PARAM (DWORD),
// CMSG_SIGNER_CERT_INFO_PARAM (a CERT_INFO with Issuer and SerialNumber, their bytes following it
// in the buffer), CMSG_CERT_PARAM (DER), CMSG_CONTENT_PARAM (not streamed only). Before the
// message is complete: CRYPT_E_STREAM_MSG_NOT_READY; an index beyond the list:
// CRYPT_E_INVALID_INDEX; another parameter: CRYPT_E_INVALID_MSG_TYPE. A null `data` asks for the
// size; a short buffer: FALSE, ERROR_MORE_DATA, with the size needed.
BOOL CryptMsgGetParam(HCRYPTMSG message, DWORD type, DWORD index, void* data, DWORD* length);
// CryptMsgControl: CMSG_CTRL_VERIFY_SIGNATURE only (other controls: CRYPT_E_CONTROL_TYPE), with
// `parameter` the CERT_INFO of the signer. The signer info is the one with the CERT_INFO's
// issuer and serial number (none: CRYPT_E_SIGNER_NOT_FOUND); the key is that of the carried
// certificate with them (not carried: CRYPT_E_NOT_FOUND). Content altered: CRYPT_E_HASH_VALUE
// (with authenticated attributes) or NTE_BAD_SIGNATURE. Before the message is complete:
// CRYPT_E_STREAM_MSG_NOT_READY.
BOOL CryptMsgControl(HCRYPTMSG message, DWORD flags, DWORD type, const void* parameter);
BOOL CryptMsgClose(HCRYPTMSG message);
// CertOpenStore: CERT_STORE_PROV_MSG only (others: E_INVALIDARG), `parameter` a decoded message:
// an in-memory store of the certificates it carries. A message not yet complete:
// CRYPT_E_STREAM_MSG_NOT_READY.
HCERTSTORE CertOpenStore(LPCSTR provider,
                         DWORD encoding,
                         HCRYPTPROV crypt_provider,
                         DWORD flags,
                         const void* parameter);
// CertGetSubjectCertificateFromStore: the certificate with the CERT_INFO's issuer and serial
// number, or NULL with CRYPT_E_NOT_FOUND.
PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE store,
                                                  DWORD encoding,
                                                  CERT_INFO* certificate_id);
