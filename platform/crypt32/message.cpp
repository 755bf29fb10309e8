// Signed messages: CryptVerifyMessageSignature and CryptGetMessageCertificates over OpenSSL's
// PKCS #7 reader.
#include <openssl/err.h>
#include <openssl/pkcs7.h>

#include <cstring>
#include <memory>
#include <string>

#include "platform/crypt32/cert_internal.h"
#include "platform/crypt32/detached_content.h"
#include "platform/kernel32/error.h"
#include "platform/machine/fault_plan.h"

namespace glint::platform::crypt {
namespace {

struct Pkcs7Deleter {
  void operator()(PKCS7* p7) const { PKCS7_free(p7); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Deleter>;

Pkcs7Ptr ParseMessage(const BYTE* blob, DWORD length, DWORD& error) {
  const unsigned char* cursor = blob;
  PKCS7* p7 = (blob && length) ? d2i_PKCS7(nullptr, &cursor, length) : nullptr;
  if (!p7)
    error = DerFailure(blob, length);
  return Pkcs7Ptr(p7);
}

// Where the signed content is: inside the caller's message when the message could be split
// (nothing copied), or in `copy` when it had to be read out of the parsed message.
struct Content {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  std::string copy;
};

// Whether signer `si` signed the content with `signer`'s key; `error` says why not. With
// `detached` the content is read in place from the caller's message; otherwise it is read out of
// the parsed message into `content.copy`.
bool VerifySigner(PKCS7* p7,
                  PKCS7_SIGNER_INFO* si,
                  X509* signer,
                  const SplitMessage* detached,
                  Content& content,
                  DWORD& error) {
  ERR_clear_error();
  BIO* source = nullptr;
  if (detached) {
    source = BIO_new_mem_buf(detached->content, static_cast<int>(detached->content_length));
    if (!source) {
      error = ERROR_OUTOFMEMORY;
      return false;
    }
  }
  BIO* chain = PKCS7_dataInit(p7, source);
  if (!chain) {
    BIO_free(source);
    error = NTE_BAD_SIGNATURE;  // detached or unreadable content: nothing was signed here
    return false;
  }
  char buffer[65536];
  int got = 0;
  while ((got = BIO_read(chain, buffer, sizeof(buffer))) > 0) {
    if (!detached)
      content.copy.append(buffer, static_cast<std::size_t>(got));
  }
  int verified = PKCS7_signatureVerify(chain, p7, si, signer);
  BIO_free_all(chain);
  if (verified == 1) {
    content.data =
        detached ? detached->content : reinterpret_cast<const unsigned char*>(content.copy.data());
    content.length = detached ? detached->content_length : content.copy.size();
    return true;
  }
  unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
  error = reason == PKCS7_R_DIGEST_FAILURE ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE;
  ERR_clear_error();
  return false;
}

// Everything but copying out: the content and the signer's certificate, or the error code.
// A download can be hundreds of megabytes, so the message is parsed without its content where
// its form allows, and the content is digested where it lies.
bool Verify(const BYTE* blob,
            DWORD length,
            DWORD index,
            Content& content,
            X509*& signer,
            DWORD& error) {
  SplitMessage split;
  bool detached =
      blob != nullptr && SplitSignedData(blob, length, split) && split.content_length <= 0x7FFFFFFF;
  Pkcs7Ptr p7 = detached ? ParseMessage(split.structure.data(),
                                        static_cast<DWORD>(split.structure.size()), error)
                         : ParseMessage(blob, length, error);
  if (!p7)
    return false;
  STACK_OF(PKCS7_SIGNER_INFO)* signers =
      PKCS7_type_is_signed(p7.get()) ? PKCS7_get_signer_info(p7.get()) : nullptr;
  if (!signers || static_cast<int>(index) >= sk_PKCS7_SIGNER_INFO_num(signers)) {
    error = CRYPT_E_UNEXPECTED_MSG_TYPE;
    return false;
  }
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, static_cast<int>(index));
  X509* certificate = X509_find_by_issuer_and_serial(
      p7->d.sign->cert, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
  if (!certificate) {
    error = CRYPT_E_NOT_FOUND;
    return false;
  }
  if (!VerifySigner(p7.get(), si, certificate, detached ? &split : nullptr, content, error))
    return false;
  X509_up_ref(certificate);
  signer = certificate;
  return true;
}

BOOL FailVerify(DWORD error, DWORD* decoded_length, PCCERT_CONTEXT* signer) {
  if (decoded_length)
    *decoded_length = 0;
  if (signer)
    *signer = nullptr;
  SetLastError(error);
  return FALSE;
}

}  // namespace
}  // namespace glint::platform::crypt

using namespace glint::platform;
using namespace glint::platform::crypt;

BOOL CryptVerifyMessageSignature(CRYPT_VERIFY_MESSAGE_PARA* para,
                                 DWORD signer_index,
                                 const BYTE* signed_blob,
                                 DWORD signed_length,
                                 BYTE* decoded,
                                 DWORD* decoded_length,
                                 PCCERT_CONTEXT* signer) {
  if (auto fault = glint::machine::CheckFault("CryptVerifyMessageSignature"))
    return FailVerify(*fault, decoded_length, signer);
  if (!para || para->cbSize != sizeof(CRYPT_VERIFY_MESSAGE_PARA) ||
      !(para->dwMsgAndCertEncodingType & PKCS_7_ASN_ENCODING))
    return FailVerify(static_cast<DWORD>(E_INVALIDARG), decoded_length, signer);
  Content content;
  X509* certificate = nullptr;
  DWORD error = 0;
  if (!Verify(signed_blob, signed_length, signer_index, content, certificate, error))
    return FailVerify(error, decoded_length, signer);
  DWORD size = static_cast<DWORD>(content.length);
  if (decoded) {
    if (!decoded_length || *decoded_length < size) {
      X509_free(certificate);
      FailVerify(ERROR_MORE_DATA, decoded_length, signer);
      if (decoded_length)
        *decoded_length = size;  // the size needed, as CryptoAPI's buffer convention has it
      return FALSE;
    }
    if (size > 0)
      std::memcpy(decoded, content.data, size);
  }
  if (decoded_length)
    *decoded_length = size;
  if (signer)
    *signer = NewContext(certificate);
  else
    X509_free(certificate);
  return TRUE;
}

HCERTSTORE CryptGetMessageCertificates(DWORD encoding,
                                       HCRYPTPROV,
                                       DWORD,
                                       const BYTE* signed_blob,
                                       DWORD signed_length) {
  if (auto fault = glint::machine::CheckFault("CryptGetMessageCertificates")) {
    SetLastError(*fault);
    return nullptr;
  }
  if (!(encoding & PKCS_7_ASN_ENCODING)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  DWORD error = 0;
  // Only the certificates are needed: parse the message without its content where possible.
  SplitMessage split;
  bool detached = signed_blob != nullptr && SplitSignedData(signed_blob, signed_length, split);
  Pkcs7Ptr p7 = detached ? ParseMessage(split.structure.data(),
                                        static_cast<DWORD>(split.structure.size()), error)
                         : ParseMessage(signed_blob, signed_length, error);
  if (!p7) {
    SetLastError(error);
    return nullptr;
  }
  return StoreOfCertificates(PKCS7_type_is_signed(p7.get()) ? p7->d.sign->cert : nullptr);
}
