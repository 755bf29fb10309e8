// Any bytes as a downloaded signed file: the splitter that finds the content inside a
// SignedData message without copying it must keep every pointer inside the input, and the
// verification built on it (and the certificate store read from it) must fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/crypt32/detached_content.h"
#include "platform/machine/fault_plan.h"
#include "platform/windows.h"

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
  return 0;
}
