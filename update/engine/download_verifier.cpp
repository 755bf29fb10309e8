#include "update/engine/download_verifier.h"

#include <cstring>
#include <string>
#include <vector>

#include "common/api_text.h"
#include "resources/ca/embedded_ca.h"
#include "update/engine/signed_content.h"

namespace {

constexpr DWORD kMessageEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
constexpr DWORD kSignatureAndTime = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
// What the chain engine reports for an issuer that is not a CA; set when the walk refuses one,
// so that the caller's log line names the reason.
constexpr DWORD kTrustBasicConstraints = 0x80096019;
constexpr char kHexDigits[] = "0123456789abcdef";

// GetProcAddress returns a generic function pointer; going through void (*)(), which converts
// to every function type, tells the compiler the cast to the real signature is intended.
template <typename F>
bool Lookup(HMODULE module, const char* name, F& function) {
  function = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
  return function != nullptr;
}

void Release(DownloadVerifier::ModuleEntry& entry) {
  if (entry.module)
    FreeLibrary(entry.module);
  entry.module = nullptr;
}

bool SameCertificate(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  return a->cbCertEncoded == b->cbCertEncoded &&
         std::memcmp(a->pbCertEncoded, b->pbCertEncoded, a->cbCertEncoded) == 0;
}

}  // namespace

struct DownloadVerifier::Crypt32 {
  ModuleEntry entry;
  decltype(&CryptVerifyMessageSignature) verify_message = nullptr;
  decltype(&CryptGetMessageCertificates) get_certificates = nullptr;
  decltype(&CertCreateCertificateContext) create_context = nullptr;
  decltype(&CertFindCertificateInStore) find_certificate = nullptr;
  decltype(&CertVerifySubjectCertificateContext) verify_subject = nullptr;
  decltype(&CertFreeCertificateContext) free_context = nullptr;
  // For the rule that an issuer must be a CA certificate.
  decltype(&CertFindExtension) find_extension = nullptr;
  decltype(&CryptDecodeObject) decode_object = nullptr;
  decltype(&CertCloseStore) close_store = nullptr;
  // The streamed decode of a download.
  decltype(&CryptMsgOpenToDecode) open_to_decode = nullptr;
  decltype(&CryptMsgUpdate) update_message = nullptr;
  decltype(&CryptMsgGetParam) get_param = nullptr;
  decltype(&CryptMsgControl) control_message = nullptr;
  decltype(&CryptMsgClose) close_message = nullptr;
  decltype(&CertOpenStore) open_store = nullptr;
  decltype(&CertGetSubjectCertificateFromStore) subject_from_store = nullptr;
};

DownloadVerifier::DownloadVerifier()
    : DownloadVerifier(EmbeddedCaCertificate(), EmbeddedCaCertificateSize()) {}

DownloadVerifier::DownloadVerifier(const unsigned char* ca_certificate, std::size_t ca_size)
    : ca_certificate_(ca_certificate), ca_size_(ca_size) {}

DownloadVerifier::~DownloadVerifier() {
  CloseStreamedMessage();
  ReleaseCrypt32();
}

bool DownloadVerifier::LoadSystemLibrary(ModuleEntry& entry, const char16_t* file_name) {
  Release(entry);
  std::u16string path(file_name);
  if (path.find(u'\\') == std::u16string::npos) {
    // The system folder as the shell reports it for CSIDL_SYSTEM ("system32" even for a 32-bit
    // process: the load itself is redirected).
    WCHAR folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
      return false;
    std::u16string joined = FromApi(folder, length);
    if (joined.back() != u'\\')
      joined += u'\\';
    path = joined + path;
  }
  entry.module = LoadLibraryW(ApiText(path));
  return entry.module != nullptr;
}

bool DownloadVerifier::LoadCrypt32() {
  if (crypt32_)
    return true;
  auto loaded = std::make_unique<Crypt32>();
  if (!LoadSystemLibrary(loaded->entry, u"crypt32.dll"))
    return false;
  HMODULE m = loaded->entry.module;
  bool complete = Lookup(m, "CryptVerifyMessageSignature", loaded->verify_message) &&
                  Lookup(m, "CryptGetMessageCertificates", loaded->get_certificates) &&
                  Lookup(m, "CertCreateCertificateContext", loaded->create_context) &&
                  Lookup(m, "CertFindCertificateInStore", loaded->find_certificate) &&
                  Lookup(m, "CertVerifySubjectCertificateContext", loaded->verify_subject) &&
                  Lookup(m, "CertFreeCertificateContext", loaded->free_context) &&
                  Lookup(m, "CertFindExtension", loaded->find_extension) &&
                  Lookup(m, "CryptDecodeObject", loaded->decode_object) &&
                  Lookup(m, "CertCloseStore", loaded->close_store) &&
                  Lookup(m, "CryptMsgOpenToDecode", loaded->open_to_decode) &&
                  Lookup(m, "CryptMsgUpdate", loaded->update_message) &&
                  Lookup(m, "CryptMsgGetParam", loaded->get_param) &&
                  Lookup(m, "CryptMsgControl", loaded->control_message) &&
                  Lookup(m, "CryptMsgClose", loaded->close_message) &&
                  Lookup(m, "CertOpenStore", loaded->open_store) &&
                  Lookup(m, "CertGetSubjectCertificateFromStore", loaded->subject_from_store);
  if (!complete) {
    DWORD error = GetLastError();
    Release(loaded->entry);
    SetLastError(error);
    return false;
  }
  crypt32_ = std::move(loaded);
  return true;
}

void DownloadVerifier::ReleaseCrypt32() {
  if (crypt32_)
    Release(crypt32_->entry);
  crypt32_.reset();
}

bool DownloadVerifier::IsCaCertificate(PCCERT_CONTEXT certificate) const {
  const CERT_INFO* info = certificate->pCertInfo;
  CERT_EXTENSION* extension =
      crypt32_->find_extension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  CERT_BASIC_CONSTRAINTS2_INFO constraints{};
  DWORD size = sizeof(constraints);
  return extension &&
         crypt32_->decode_object(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2,
                                 extension->Value.pbData, extension->Value.cbData, 0, &constraints,
                                 &size) &&
         constraints.fCA;
}

// Walks from `current` (the signer) up the certificates in `store`: each issuer found must be a
// CA certificate, must have signed the certificate below it, and that certificate must be within
// its validity period. Ends at the top of the carried chain, or fails when the look-up budget
// runs out before the top is reached. `current` is the certificate reached (owned).
bool DownloadVerifier::WalkChain(HCERTSTORE store, PCCERT_CONTEXT& current) {
  int budget = kChainLookupBudget;
  while (true) {
    --budget;
    PCCERT_CONTEXT issuer = crypt32_->find_certificate(store, kMessageEncoding, 0,
                                                       CERT_FIND_ISSUER_OF, current, nullptr);
    if (!issuer || SameCertificate(issuer, current)) {
      if (issuer)
        crypt32_->free_context(issuer);
      return budget > 0;
    }
    if (!IsCaCertificate(issuer)) {
      crypt32_->free_context(issuer);
      SetLastError(kTrustBasicConstraints);
      return false;
    }
    DWORD flags = kSignatureAndTime;
    if (!crypt32_->verify_subject(current, issuer, &flags) || flags != 0) {
      crypt32_->free_context(issuer);
      return false;
    }
    crypt32_->free_context(current);
    current = issuer;
    if (budget == 0)
      return true;
  }
}

bool DownloadVerifier::VerifySignedMessage(const BYTE* message,
                                           DWORD length,
                                           std::unique_ptr<BYTE[]>& content,
                                           DWORD& content_length) {
  if (!LoadCrypt32())
    return false;
  CRYPT_VERIFY_MESSAGE_PARA para{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kMessageEncoding, 0, nullptr,
                                 nullptr};
  DWORD size = 0;
  if (!crypt32_->verify_message(&para, 0, message, length, nullptr, &size, nullptr))
    return false;
  auto buffer = std::make_unique<BYTE[]>(size > 0 ? size : 1);
  PCCERT_CONTEXT current = nullptr;
  if (!crypt32_->verify_message(&para, 0, message, length, buffer.get(), &size, &current))
    return false;
  if (!ChainsToCa(message, length, current))
    return false;
  content = std::move(buffer);
  content_length = size;
  return true;
}

bool DownloadVerifier::VerifySignedMessage(const BYTE* message,
                                           DWORD length,
                                           SignedContent& content) {
  content = SignedContent();
  const unsigned char* place = nullptr;
  std::size_t place_length = 0;
  if (!LocateSignedContent(message, length, place, place_length)) {
    if (!VerifySignedMessage(message, length, content.owned, content.length))
      return false;
    content.data = content.owned.get();
    return true;
  }
  if (!LoadCrypt32())
    return false;
  CRYPT_VERIFY_MESSAGE_PARA para{sizeof(CRYPT_VERIFY_MESSAGE_PARA), kMessageEncoding, 0, nullptr,
                                 nullptr};
  // Without an output buffer the call verifies the signature over the content and names the
  // signer, copying nothing. The content it verified is the one found above only if both
  // readings agree on its size; otherwise the message is refused rather than guessed at.
  DWORD size = 0;
  PCCERT_CONTEXT current = nullptr;
  if (!crypt32_->verify_message(&para, 0, message, length, nullptr, &size, &current))
    return false;
  if (size != place_length) {
    crypt32_->free_context(current);
    SetLastError(static_cast<DWORD>(CRYPT_E_UNEXPECTED_MSG_TYPE));
    return false;
  }
  if (!ChainsToCa(message, length, current))
    return false;
  content.data = place;
  content.length = size;
  return true;
}

bool DownloadVerifier::ChainsToCa(const BYTE* message, DWORD length, PCCERT_CONTEXT current) {
  HCERTSTORE store = crypt32_->get_certificates(kMessageEncoding, 0, 0, message, length);
  if (!store) {
    DWORD error = GetLastError();
    crypt32_->free_context(current);
    SetLastError(error);
    return false;
  }
  bool accepted = ChainsToCa(store, current);
  DWORD error = GetLastError();
  crypt32_->close_store(store, 0);
  SetLastError(error);
  return accepted;
}

// Walks from the signer `current` (released here) up `store` to the embedded CA.
bool DownloadVerifier::ChainsToCa(HCERTSTORE store, PCCERT_CONTEXT current) {
  PCCERT_CONTEXT ca =
      crypt32_->create_context(X509_ASN_ENCODING, ca_certificate_, static_cast<DWORD>(ca_size_));
  bool accepted = false;
  if (ca && WalkChain(store, current)) {
    // The top of the carried chain (or the signer itself) must be signed by the embedded CA.
    DWORD flags = kSignatureAndTime;
    accepted = crypt32_->verify_subject(current, ca, &flags) && flags == 0;
  }
  // Releasing does not disturb the last error that a failure left for the caller's log.
  DWORD error = GetLastError();
  crypt32_->free_context(current);
  crypt32_->free_context(ca);
  SetLastError(error);
  return accepted;
}

bool DownloadVerifier::OpenStreamedMessage(PFN_CMSG_STREAM_OUTPUT output, void* argument) {
  CloseStreamedMessage();
  if (!LoadCrypt32())
    return false;
  // Kept with the message for as long as it is open: the decoder may refer to it.
  stream_info_ = CMSG_STREAM_INFO{CMSG_INDEFINITE_LENGTH, output, argument};
  streamed_ = crypt32_->open_to_decode(kMessageEncoding, 0, 0, 0, nullptr, &stream_info_);
  return streamed_ != nullptr;
}

bool DownloadVerifier::UpdateStreamedMessage(const BYTE* piece, DWORD length, bool final) {
  if (!streamed_) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  return crypt32_->update_message(streamed_, piece, length, final ? TRUE : FALSE) != FALSE;
}

bool DownloadVerifier::VerifyStreamedMessage() {
  if (!streamed_) {
    SetLastError(static_cast<DWORD>(E_INVALIDARG));
    return false;
  }
  HCERTSTORE store = crypt32_->open_store(CERT_STORE_PROV_MSG, kMessageEncoding, 0, 0, streamed_);
  if (!store)
    return false;
  bool accepted = VerifyStreamedSigner(store);
  DWORD error = GetLastError();
  crypt32_->close_store(store, 0);
  SetLastError(error);
  return accepted;
}

bool DownloadVerifier::StreamedMessageHoldsContent() {
  DWORD size = 0;
  return streamed_ && crypt32_->get_param(streamed_, CMSG_CONTENT_PARAM, 0, nullptr, &size) &&
         size > 0;
}

// The first signer, found among the carried certificates by the issuer and serial number its
// signer info names; its signature over the content; then its chain.
bool DownloadVerifier::VerifyStreamedSigner(HCERTSTORE store) {
  DWORD size = 0;
  if (!crypt32_->get_param(streamed_, CMSG_SIGNER_CERT_INFO_PARAM, 0, nullptr, &size))
    return false;
  // CERT_INFO followed by the bytes its blobs point at, aligned as the structure needs.
  std::vector<CERT_INFO> id((size + sizeof(CERT_INFO) - 1) / sizeof(CERT_INFO) + 1);
  if (!crypt32_->get_param(streamed_, CMSG_SIGNER_CERT_INFO_PARAM, 0, id.data(), &size))
    return false;
  PCCERT_CONTEXT signer = crypt32_->subject_from_store(store, kMessageEncoding, id.data());
  if (!signer)
    return false;
  if (!crypt32_->control_message(streamed_, 0, CMSG_CTRL_VERIFY_SIGNATURE, signer->pCertInfo)) {
    DWORD error = GetLastError();
    crypt32_->free_context(signer);
    SetLastError(error);
    return false;
  }
  return ChainsToCa(store, signer);
}

void DownloadVerifier::CloseStreamedMessage() {
  if (streamed_ && crypt32_) {
    DWORD error = GetLastError();
    crypt32_->close_message(streamed_);
    SetLastError(error);
  }
  streamed_ = nullptr;
}

namespace {

struct Advapi32 {
  DownloadVerifier::ModuleEntry entry;
  decltype(&CryptAcquireContextW) acquire = nullptr;
  decltype(&CryptCreateHash) create_hash = nullptr;
  decltype(&CryptHashData) hash_data = nullptr;
  decltype(&CryptGetHashParam) get_param = nullptr;
  // Not among the four the hash needs; used to release the hash object when present.
  decltype(&CryptDestroyHash) destroy_hash = nullptr;
  decltype(&CryptReleaseContext) release = nullptr;
};

struct Kernel32 {
  DownloadVerifier::ModuleEntry entry;
  decltype(&Wow64DisableWow64FsRedirection) disable = nullptr;  // either may be missing
  decltype(&Wow64RevertWow64FsRedirection) revert = nullptr;
};

bool LoadAdvapi32(Advapi32& advapi) {
  if (!DownloadVerifier::LoadSystemLibrary(advapi.entry, u"advapi32.dll"))
    return false;
  HMODULE m = advapi.entry.module;
  if (Lookup(m, "CryptAcquireContextW", advapi.acquire) &&
      Lookup(m, "CryptCreateHash", advapi.create_hash) &&
      Lookup(m, "CryptHashData", advapi.hash_data) &&
      Lookup(m, "CryptGetHashParam", advapi.get_param)) {
    (void)Lookup(m, "CryptDestroyHash", advapi.destroy_hash);
    (void)Lookup(m, "CryptReleaseContext", advapi.release);
    return true;
  }
  DWORD error = GetLastError();
  Release(advapi.entry);
  SetLastError(error);
  return false;
}

void LoadKernel32(Kernel32& kernel) {
  if (!DownloadVerifier::LoadSystemLibrary(kernel.entry, u"kernel32.dll"))
    return;
  (void)Lookup(kernel.entry.module, "Wow64DisableWow64FsRedirection", kernel.disable);
  (void)Lookup(kernel.entry.module, "Wow64RevertWow64FsRedirection", kernel.revert);
}

// Releases the hash, the context and both modules on every way out.
struct HashSession {
  Advapi32 advapi;
  Kernel32 kernel;
  HCRYPTPROV provider = 0;
  HCRYPTHASH hash = 0;
  ~HashSession() {
    DWORD error = GetLastError();  // the caller reads the error of the failure, not of this
    if (hash && advapi.destroy_hash)
      advapi.destroy_hash(hash);
    if (provider && advapi.release)
      advapi.release(provider, 0);
    Release(advapi.entry);
    Release(kernel.entry);
    SetLastError(error);
  }
};

bool Failed(int value, int& code, DWORD& system_error) {
  code = value;
  system_error = GetLastError();
  return false;
}

// Opens the file for reading, with redirection off around the open when asked to.
bool OpenForHashing(const char16_t* path,
                    bool bypass,
                    const Kernel32& kernel,
                    HANDLE& file,
                    int& code,
                    DWORD& system_error) {
  bool turned_off = false;
  LPVOID old_value = nullptr;
  if (bypass && kernel.disable) {
    if (!kernel.disable(&old_value))
      return Failed(kHashCodeDisableRedirectionFailed, code, system_error);
    turned_off = true;
  }
  file = CreateFileW(ApiText(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (turned_off && !(kernel.revert && kernel.revert(old_value))) {
    Failed(kHashCodeRevertRedirectionFailed, code, system_error);
    if (file != INVALID_HANDLE_VALUE)
      CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
    return false;
  }
  if (file == INVALID_HANDLE_VALUE)
    return Failed(kHashCodeOpenFailed, code, system_error);
  return true;
}

// Hashes the file in blocks of 1024 bytes up to the size taken at the start; a failed read
// ends early with what was read so far.
bool HashFile(HANDLE file,
              const Advapi32& advapi,
              HCRYPTHASH hash,
              int& code,
              DWORD& system_error) {
  // The whole 64-bit size, so that a file beyond 4 GiB is not hashed short.
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(file, &size) || size.QuadPart == 0)
    return Failed(kHashCodeEmptyFile, code, system_error);
  std::uint64_t total = 0;
  BYTE block[1024];
  while (total < static_cast<std::uint64_t>(size.QuadPart)) {
    DWORD got = 0;
    if (!ReadFile(file, block, sizeof(block), &got, nullptr) || got == 0)
      break;
    if (!advapi.hash_data(hash, block, got, 0))
      return Failed(kHashCodeHashDataFailed, code, system_error);
    total += got;
  }
  return true;
}

}  // namespace

bool DownloadVerifier::ComputeFileSha256(const char16_t* path,
                                         bool bypass_redirection,
                                         char (&hex)[65],
                                         int& code,
                                         DWORD& system_error) {
  HashSession session;
  LoadKernel32(session.kernel);
  if (!LoadAdvapi32(session.advapi))
    return Failed(kHashCodeAdvapiMissing, code, system_error);
  if (!session.advapi.acquire(&session.provider, nullptr, nullptr, PROV_RSA_AES,
                              CRYPT_VERIFYCONTEXT)) {
    session.provider = 0;
    if (GetLastError() == static_cast<DWORD>(NTE_BAD_KEYSET) &&
        !session.advapi.acquire(&session.provider, nullptr, nullptr, PROV_RSA_AES,
                                CRYPT_NEWKEYSET)) {
      session.provider = 0;
      return Failed(kHashCodeNoContext, code, system_error);
    }
  }
  if (!session.advapi.create_hash(session.provider, CALG_SHA_256, 0, 0, &session.hash)) {
    session.hash = 0;
    return Failed(kHashCodeNoHashObject, code, system_error);
  }
  HANDLE file = INVALID_HANDLE_VALUE;
  if (!OpenForHashing(path, bypass_redirection, session.kernel, file, code, system_error))
    return false;
  bool hashed = HashFile(file, session.advapi, session.hash, code, system_error);
  DWORD error = GetLastError();
  CloseHandle(file);
  SetLastError(error);
  if (!hashed)
    return false;
  DWORD hash_size = 0;
  DWORD field = sizeof(hash_size);
  if (!session.advapi.get_param(session.hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&hash_size),
                                &field, 0))
    return Failed(kHashCodeSizeUnreadable, code, system_error);
  std::vector<BYTE> value(hash_size);
  DWORD value_size = hash_size;
  if (!session.advapi.get_param(session.hash, HP_HASHVAL, value.data(), &value_size, 0))
    return Failed(kHashCodeValueUnreadable, code, system_error);
  std::size_t digits = 0;
  for (DWORD i = 0; i < value_size && digits + 2 <= 64; ++i) {
    hex[digits++] = kHexDigits[value[i] >> 4];
    hex[digits++] = kHexDigits[value[i] & 0xF];
  }
  hex[digits] = '\0';
  return true;
}
