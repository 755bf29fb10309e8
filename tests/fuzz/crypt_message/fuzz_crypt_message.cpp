// Any bytes as a downloaded signed file: the splitter that finds the content inside a
// SignedData message without copying it must keep every pointer inside the input, and the
// verification built on it (and the certificate store read from it) must fail cleanly. The
// streamed decoder gets the same bytes in two pieces, split where the first byte says: it must
// never hand out more content than it was given, nor fail other than cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/crypt32/detached_content.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"

namespace {

BOOL WINAPI CountContent(const void* argument, BYTE*, DWORD length, BOOL) {
  *static_cast<std::size_t*>(const_cast<void*>(argument)) += length;
  return TRUE;
}

void DecodeAsStream(const std::uint8_t* data, std::size_t size) {
  constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  std::size_t content = 0;
  CMSG_STREAM_INFO stream{CMSG_INDEFINITE_LENGTH, &CountContent, &content};
  HCRYPTMSG message = CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, &stream);
  if (message == nullptr)
    std::abort();
  std::size_t split = size > 0 ? data[0] % (size + 1) : 0;
  bool decoded = CryptMsgUpdate(message, data, static_cast<DWORD>(split), FALSE) &&
                 CryptMsgUpdate(message, data + split, static_cast<DWORD>(size - split), TRUE);
  if (content > size)
    std::abort();
  DWORD length = 0;
  if (decoded && CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &length)) {
    auto* id = static_cast<CERT_INFO*>(std::calloc(1, length));
    if (id && CryptMsgGetParam(message, CMSG_SIGNER_CERT_INFO_PARAM, 0, id, &length)) {
      HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MSG, kEncoding, 0, 0, message);
      PCCERT_CONTEXT signer =
          store ? CertGetSubjectCertificateFromStore(store, kEncoding, id) : nullptr;
      if (signer) {
        (void)CryptMsgControl(message, 0, CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo);
        CertFreeCertificateContext(signer);
      }
      if (store)
        CertCloseStore(store, 0);
    }
    std::free(id);
  }
  CryptMsgClose(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool initialized = [] {
    glint::machine::DisableFaultsInThisProcess();
    return true;
  }();
  (void)initialized;
  glint::platform::crypt::SplitMessage split;
  if (glint::platform::crypt::SplitSignedData(data, size, split)) {
    const auto* end = data + size;
    if (split.content < data || split.content > end ||
        split.content_length > static_cast<std::size_t>(end - split.content) ||
        split.structure.size() > size)
      std::abort();
  }
  CRYPT_VERIFY_MESSAGE_PARA para{};
  para.cbSize = sizeof(para);
  para.dwMsgAndCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  DWORD decoded = 0;
  PCCERT_CONTEXT signer = nullptr;
  if (CryptVerifyMessageSignature(&para, 0, data, static_cast<DWORD>(size), nullptr, &decoded,
                                  &signer) &&
      signer != nullptr)
    CertFreeCertificateContext(signer);
  HCERTSTORE store = CryptGetMessageCertificates(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0,
                                                 data, static_cast<DWORD>(size));
  if (store != nullptr)
    CertCloseStore(store, 0);
  DecodeAsStream(data, size);
  return 0;
}
