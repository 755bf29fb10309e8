// Low-level message decoding: CryptMsgOpenToDecode, CryptMsgUpdate, CryptMsgGetParam,
// CryptMsgControl, CryptMsgClose, and the stores that reach a message's certificates, over the
// incremental reader in stream_decoder.
#include <openssl/err.h>

#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypt32/cert_internal.h"
#include "platform/crypt32/stream_decoder.h"
#include "platform/kernel32/call_helpers.h"
#include "platform/kernel32/error.h"
#include "platform/machine/fault_plan.h"

namespace glint::platform::crypt {
namespace {

// The object behind an HCRYPTMSG: CryptMsgOpenToDecode hands it to the caller as the handle and
// CryptMsgClose deletes it. When the content is kept, the decoder's output writes through a raw
// pointer to this object, so it must stay at its heap address and never be moved.
struct CryptMessage {
  std::unique_ptr<StreamDecoder> decoder;
  std::string content;  // kept when the message is not streamed
  bool ended = false;   // after the final piece, or a failure
  // Set when the fault plan makes this decoder one that does not stream: the error that its
  // CMSG_CTRL_VERIFY_SIGNATURE then fails with.
  std::optional<DWORD> unstreamed_check_error;
};

// Gives a view, not a copy, so the blob's buffer must outlive it. A null pbData yields an empty
// view whatever cbData says.
std::string_view Bytes(const CRYPTOAPI_BLOB& blob) {
  return blob.pbData ? std::string_view(reinterpret_cast<const char*>(blob.pbData), blob.cbData)
                     : std::string_view();
}

// CryptoAPI's output convention: a null buffer asks for the size, a short one gets
// ERROR_MORE_DATA with the size needed.
bool SizeFits(void* data, DWORD* length, std::size_t needed) {
  // Lengths are reported as a DWORD, so a larger size is refused before the cast below could cut
  // it short.
  if (needed > 0xFFFFFFFFu) {
    SetLastError(ERROR_OUTOFMEMORY);
    return false;
  }
  // The caller's capacity must be read before *length is overwritten. A 10-byte buffer for a
  // 24-byte value leaves 24 in *length and fails; a null buffer leaves 24 and succeeds.
  DWORD given = *length;
  *length = static_cast<DWORD>(needed);
  if (data && given < needed) {
    SetLastError(ERROR_MORE_DATA);
    return false;
  }
  return true;
}

BOOL CopyOut(const void* bytes, std::size_t size, void* data, DWORD* length) {
  if (!SizeFits(data, length, size))
    return FALSE;
  // SizeFits also returns true for a size query, so a null buffer still has to be ruled out here.
  if (data && size > 0)
    std::memcpy(data, bytes, size);
  return TRUE;
}

BOOL DwordOut(DWORD value, void* data, DWORD* length) {
  return CopyOut(&value, sizeof(value), data, length);
}

// The signer info naming this issuer and serial number, as CERT_INFO holds them.
PKCS7_SIGNER_INFO* FindSigner(PKCS7* message, const CERT_INFO& id) {
  // The stack can be null, which the loop condition treats as no signers. The signer info returned
  // still belongs to the message.
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message);
  for (int i = 0; signers && i < sk_PKCS7_SIGNER_INFO_num(signers); ++i) {
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, i);
    // Both sides are compared in CERT_INFO's form: the issuer as DER, and the serial number least
    // significant byte first, so serial 0x0102 is matched as the bytes 02 01.
    if (NameDer(si->issuer_and_serial->issuer) == Bytes(id.Issuer) &&
        SerialLittleEndian(si->issuer_and_serial->serial) == Bytes(id.SerialNumber))
      return si;
  }
  return nullptr;
}

// Only Issuer and SerialNumber are filled in; the other fields stay zero. Those two are all that
// FindSigner and CertGetSubjectCertificateFromStore compare, so the result can be passed back to
// either.
BOOL SignerCertInfo(PKCS7* message, DWORD index, void* data, DWORD* length) {
  STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(message);
  if (!signers || static_cast<int>(index) >= sk_PKCS7_SIGNER_INFO_num(signers))
    return Fail(CRYPT_E_INVALID_INDEX);
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(signers, static_cast<int>(index));
  std::string issuer = NameDer(si->issuer_and_serial->issuer);
  std::string serial = SerialLittleEndian(si->issuer_and_serial->serial);
  // One buffer holds everything: a 100-byte issuer and a 16-byte serial number need
  // sizeof(CERT_INFO) + 116 bytes. Nothing is written to the buffer until this has passed.
  if (!SizeFits(data, length, sizeof(CERT_INFO) + issuer.size() + serial.size()))
    return FALSE;
  if (!data)
    return TRUE;
  // The blobs' bytes follow the structure in the caller's buffer, as CryptoAPI lays them out.
  auto* info = new (data) CERT_INFO{};
  BYTE* bytes = static_cast<BYTE*>(data) + sizeof(CERT_INFO);
  std::memcpy(bytes, issuer.data(), issuer.size());
  std::memcpy(bytes + issuer.size(), serial.data(), serial.size());
  // The blobs point into the caller's own buffer, so a copy of the structure is usable only while
  // that buffer lives.
  info->Issuer = {static_cast<DWORD>(issuer.size()), bytes};
  info->SerialNumber = {static_cast<DWORD>(serial.size()), bytes + issuer.size()};
  return TRUE;
}

BOOL Certificate(PKCS7* message, DWORD index, void* data, DWORD* length) {
  STACK_OF(X509)* carried = message->d.sign->cert;
  if (!carried || static_cast<int>(index) >= sk_X509_num(carried))
    return Fail(CRYPT_E_INVALID_INDEX);
  // A null pointer makes i2d_X509 allocate the encoding itself, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int size = i2d_X509(sk_X509_value(carried, static_cast<int>(index)), &der);
  if (size <= 0)
    return Fail(CRYPT_E_ASN1_CORRUPT);
  // The result is kept rather than returned at once, so the encoding is freed on a short buffer as
  // well as on success.
  BOOL copied = CopyOut(der, static_cast<std::size_t>(size), data, length);
  OPENSSL_free(der);
  return copied;
}

// Finds the signer info that `id` names, then that signer's certificate among those the message
// carries, and checks the signature against the digests gathered while the content passed through.
// Success speaks for the content and the signature only; the certificate's chain is not examined
// here.
BOOL VerifySignature(PKCS7* message, BIO* digests, const CERT_INFO* id) {
  if (!id)
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  PKCS7_SIGNER_INFO* si = FindSigner(message, *id);
  if (!si)
    return Fail(CRYPT_E_SIGNER_NOT_FOUND);
  // A signer whose certificate the message does not carry gives CRYPT_E_NOT_FOUND, which callers
  // can tell from CRYPT_E_SIGNER_NOT_FOUND above.
  X509* signer = X509_find_by_issuer_and_serial(
      message->d.sign->cert, si->issuer_and_serial->issuer, si->issuer_and_serial->serial);
  if (!signer)
    return Fail(CRYPT_E_NOT_FOUND);
  // OpenSSL's error queue outlives calls, so it is emptied first; otherwise a stale entry could be
  // read below as the reason for this failure.
  ERR_clear_error();
  if (PKCS7_signatureVerify(digests, message, si, signer) == 1)
    return TRUE;
  // The reason has to be taken before the queue is cleared again. A digest mismatch, meaning the
  // content differs from what was signed, becomes CRYPT_E_HASH_VALUE; other failures become
  // NTE_BAD_SIGNATURE.
  unsigned long reason = ERR_GET_REASON(ERR_peek_last_error());
  ERR_clear_error();
  return Fail(reason == PKCS7_R_DIGEST_FAILURE ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
}

}  // namespace
}  // namespace glint::platform::crypt

using namespace glint::platform;
using namespace glint::platform::crypt;

HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding,
                               DWORD,
                               DWORD message_type,
                               HCRYPTPROV,
                               CERT_INFO* recipient,
                               CMSG_STREAM_INFO* stream) {
  if (FaultCall("CryptMsgOpenToDecode"))
    return nullptr;
  // A message type of 0 leaves the type to the message itself; the only type that may be named is
  // CMSG_SIGNED. A null stream is allowed, but a stream without a callback is not.
  if (!(encoding & PKCS_7_ASN_ENCODING) || (message_type != 0 && message_type != CMSG_SIGNED) ||
      recipient || (stream && !stream->pfnStreamOutput)) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  auto message = std::make_unique<CryptMessage>();
  // The output below needs the message before the decoder exists, hence the raw pointer. It stays
  // valid after release(), which hands over the same heap object.
  CryptMessage* self = message.get();
  ContentOutput output;
  // A plan entry "CryptMsgStreamOutput" makes the decoder behave as a crypt32 that does not
  // stream (Wine's): the stream's callback is never called, the content is kept for
  // CMSG_CONTENT_PARAM as without a stream, and the streamed signature check fails with the
  // entry's error.
  if (stream)
    message->unstreamed_check_error = glint::machine::CheckFault("CryptMsgStreamOutput");
  if (stream && !message->unstreamed_check_error) {
    // The callback and its argument are copied out, so the caller's CMSG_STREAM_INFO need not
    // outlive this call.
    PFN_CMSG_STREAM_OUTPUT callback = stream->pfnStreamOutput;
    void* argument = stream->pvArg;
    // A callback that returns FALSE makes the output refuse the piece; Feed then fails with error
    // 0, and CryptMsgUpdate leaves the callback's last error in place.
    output = [callback, argument](const unsigned char* data, std::size_t length, bool final) {
      return callback(argument, const_cast<BYTE*>(data), static_cast<DWORD>(length),
                      final ? TRUE : FALSE) != FALSE;
    };
  } else {
    output = [self](const unsigned char* data, std::size_t length, bool) {
      self->content.append(reinterpret_cast<const char*>(data), length);
      return true;
    };
  }
  message->decoder = std::make_unique<StreamDecoder>(std::move(output));
  // Ownership passes to the caller, who gives it back through CryptMsgClose.
  return message.release();
}

// Feeds one piece to the decoder. Null data is accepted with length 0, so a caller can close the
// message with an empty final call. Any failure past the argument checks ends the message for
// good.
BOOL CryptMsgUpdate(HCRYPTMSG handle, const BYTE* data, DWORD length, BOOL final) {
  if (!handle || (!data && length > 0))
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  auto* message = static_cast<CryptMessage*>(handle);
  if (message->ended)
    return Fail(CRYPT_E_MSG_ERROR);
  // Checked after the arguments because a planned failure must end the message as a real one does:
  // the next update then gets CRYPT_E_MSG_ERROR.
  if (FaultCall("CryptMsgUpdate")) {
    message->ended = true;
    return FALSE;
  }
  DWORD error = 0;
  bool fed = message->decoder->Feed(data, length, error);
  // Running out of input is an error only on the final piece; before that, an incomplete message
  // just waits for more.
  if (fed && final && !message->decoder->complete()) {
    fed = false;
    error = CRYPT_E_STREAM_INSUFFICIENT_DATA;
  }
  if (!fed) {
    message->ended = true;
    if (error != 0)  // else the output callback's own error stands
      SetLastError(error);
    return FALSE;
  }
  if (final)
    message->ended = true;
  return TRUE;
}

BOOL CryptMsgGetParam(HCRYPTMSG handle, DWORD type, DWORD index, void* data, DWORD* length) {
  if (FaultCall("CryptMsgGetParam"))
    return FALSE;
  if (!handle || !length)
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  auto* message = static_cast<CryptMessage*>(handle);
  // Null until the whole message has been decoded, so every parameter, even the content gathered
  // so far, is refused until then.
  PKCS7* decoded = message->decoder->message();
  if (!decoded)
    return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  switch (type) {
    case CMSG_TYPE_PARAM:
      return DwordOut(CMSG_SIGNED, data, length);
    case CMSG_SIGNER_COUNT_PARAM: {
      STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(decoded);
      return DwordOut(signers ? static_cast<DWORD>(sk_PKCS7_SIGNER_INFO_num(signers)) : 0, data,
                      length);
    }
    case CMSG_SIGNER_CERT_INFO_PARAM:
      return SignerCertInfo(decoded, index, data, length);
    case CMSG_CERT_COUNT_PARAM: {
      STACK_OF(X509)* carried = decoded->d.sign->cert;
      return DwordOut(carried ? static_cast<DWORD>(sk_X509_num(carried)) : 0, data, length);
    }
    case CMSG_CERT_PARAM:
      return Certificate(decoded, index, data, length);
    case CMSG_CONTENT_PARAM:
      // With a streaming callback nothing was kept, so this reports a size of 0.
      return CopyOut(message->content.data(), message->content.size(), data, length);
    default:
      return Fail(CRYPT_E_INVALID_MSG_TYPE);
  }
}

BOOL CryptMsgControl(HCRYPTMSG handle, DWORD, DWORD type, const void* parameter) {
  if (FaultCall("CryptMsgControl"))
    return FALSE;
  if (!handle)
    return Fail(static_cast<DWORD>(E_INVALIDARG));
  if (type != CMSG_CTRL_VERIFY_SIGNATURE)
    return Fail(CRYPT_E_CONTROL_TYPE);
  auto* message = static_cast<CryptMessage*>(handle);
  PKCS7* decoded = message->decoder->message();
  if (!decoded)
    return Fail(CRYPT_E_STREAM_MSG_NOT_READY);
  // Comes after the readiness check but before the parameter is looked at, so the planned error is
  // reported even for a null or unknown signer.
  if (message->unstreamed_check_error)
    return Fail(*message->unstreamed_check_error);
  return VerifySignature(decoded, message->decoder->digests(),
                         static_cast<const CERT_INFO*>(parameter));
}

BOOL CryptMsgClose(HCRYPTMSG handle) {
  // Deleting null does nothing, so closing a null handle also returns TRUE.
  delete static_cast<CryptMessage*>(handle);
  return TRUE;
}

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD, HCRYPTPROV, DWORD, const void* parameter) {
  if (FaultCall("CertOpenStore"))
    return nullptr;
  // Compared as a pointer, not as text: CryptoAPI's predefined providers are small integers cast
  // to LPCSTR and must not be dereferenced.
  if (provider != CERT_STORE_PROV_MSG || !parameter) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  auto* message = static_cast<const CryptMessage*>(parameter);
  PKCS7* decoded = message->decoder->message();
  if (!decoded) {
    SetLastError(CRYPT_E_STREAM_MSG_NOT_READY);
    return nullptr;
  }
  return StoreOfCertificates(decoded->d.sign->cert);
}

PCCERT_CONTEXT CertGetSubjectCertificateFromStore(HCERTSTORE store,
                                                  DWORD,
                                                  CERT_INFO* certificate_id) {
  if (FaultCall("CertGetSubjectCertificateFromStore"))
    return nullptr;
  if (!store || !certificate_id) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return nullptr;
  }
  // The first certificate with the same issuer and serial number wins. The caller gets its own
  // reference and must free it; the store keeps its own.
  for (PCCERT_CONTEXT candidate : static_cast<CertStoreImpl*>(store)->certificates) {
    const CERT_INFO& info = *candidate->pCertInfo;
    if (Bytes(info.Issuer) == Bytes(certificate_id->Issuer) &&
        Bytes(info.SerialNumber) == Bytes(certificate_id->SerialNumber))
      return CertDuplicateCertificateContext(candidate);
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}
