// The two checks that guard what the update service runs: a download is accepted only as a
// PKCS #7 signed message whose signer chains, through the certificates it carries, to the CA
// certificate built into the service; installed player files are hashed with SHA-256 so that a
// patch is offered only for the exact build it was made for. Both use CryptoAPI from system
// modules that the verifier loads itself, by full path from the system folder.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/windows.h"

// ComputeFileSha256's failure codes (the caller logs them with the system error number).
inline constexpr int kHashCodeAdvapiMissing = 1119;
inline constexpr int kHashCodeNoContext = 1148;
inline constexpr int kHashCodeNoHashObject = 1149;
inline constexpr int kHashCodeHashDataFailed = 1150;
inline constexpr int kHashCodeOpenFailed = 1151;
inline constexpr int kHashCodeEmptyFile = 1152;
inline constexpr int kHashCodeSizeUnreadable = 1154;
inline constexpr int kHashCodeValueUnreadable = 1155;
inline constexpr int kHashCodeDisableRedirectionFailed = 1157;
inline constexpr int kHashCodeRevertRedirectionFailed = 1158;

// Issuer look-ups allowed while walking up the chain carried in a message.
inline constexpr int kChainLookupBudget = 32;

class DownloadVerifier {
 public:
  // A loaded system module and the functions looked up in it.
  struct ModuleEntry {
    HMODULE module = nullptr;
  };

  // Verifies under the embedded CA certificate.
  DownloadVerifier();
  // Verifies under another CA certificate (DER), which must outlive the verifier.
  DownloadVerifier(const unsigned char* ca_certificate, std::size_t ca_size);
  ~DownloadVerifier();
  DownloadVerifier(const DownloadVerifier&) = delete;
  DownloadVerifier& operator=(const DownloadVerifier&) = delete;

  // Loads `file_name` into `entry` (freeing what it held); a name without a backslash is taken
  // from the system folder. False when the folder is unknown or the module does not load.
  [[nodiscard]] static bool LoadSystemLibrary(ModuleEntry& entry, const char16_t* file_name);

  // True when `message` is a signed message whose signature verifies and whose signer chains to
  // the CA certificate (see the .cpp for the walk). On success `content` holds a new buffer
  // with the signed content and `content_length` its size. On failure the last error is what
  // the failing call left.
  [[nodiscard]] bool VerifySignedMessage(const BYTE* message,
                                         DWORD length,
                                         std::unique_ptr<BYTE[]>& content,
                                         DWORD& content_length);

  // The signed content of a verified message: in place inside the message when its form allows,
  // else in `owned`, a copy.
  struct SignedContent {
    const BYTE* data = nullptr;
    DWORD length = 0;
    std::unique_ptr<BYTE[]> owned;
  };
  // The same check without copying the content where the message's form allows: on success
  // `content.data` points into `message` (which must outlive its use) or into `content.owned`.
  [[nodiscard]] bool VerifySignedMessage(const BYTE* message, DWORD length, SignedContent& content);

  // The same check for a message too large to hold: it is fed piece by piece and its content
  // goes to `output` (with `argument`) as it is decoded, before anything is verified, so the
  // receiver must keep it apart until VerifyStreamedMessage accepts it. Each call is false with
  // the last error of the failing call; a refusal by `output` keeps the error it left.
  [[nodiscard]] bool OpenStreamedMessage(PFN_CMSG_STREAM_OUTPUT output, void* argument);
  [[nodiscard]] bool UpdateStreamedMessage(const BYTE* piece, DWORD length, bool final);
  // After the final piece: the signature of the first signer over the content, and the chain
  // from that signer to the CA certificate, as VerifySignedMessage checks them.
  [[nodiscard]] bool VerifyStreamedMessage();
  // After the final piece: true when the decoder reports content of its own
  // (CMSG_CONTENT_PARAM, non-empty). A decoder that streams hands the content to `output`
  // instead; one that kept it took the message whole. False also when the decoder cannot say.
  [[nodiscard]] bool StreamedMessageHoldsContent();

  // SHA-256 of the file as 64 lowercase hexadecimal digits and a terminator in `hex`. With
  // `bypass_redirection` a 32-bit process reads the real System32. On failure: false, `code`
  // one of kHashCode*, `system_error` the last error right after the failure.
  [[nodiscard]] bool ComputeFileSha256(const char16_t* path,
                                       bool bypass_redirection,
                                       char (&hex)[65],
                                       int& code,
                                       DWORD& system_error);

 private:
  struct Crypt32;
  [[nodiscard]] bool LoadCrypt32();
  void ReleaseCrypt32();
  [[nodiscard]] bool WalkChain(HCERTSTORE store, PCCERT_CONTEXT& current);
  // Walks from the signer `current` (released here) to the embedded CA: true when it chains.
  [[nodiscard]] bool ChainsToCa(const BYTE* message, DWORD length, PCCERT_CONTEXT current);
  [[nodiscard]] bool ChainsToCa(HCERTSTORE store, PCCERT_CONTEXT current);
  [[nodiscard]] bool VerifyStreamedSigner(HCERTSTORE store);
  void CloseStreamedMessage();
  [[nodiscard]] bool IsCaCertificate(PCCERT_CONTEXT certificate) const;

  const unsigned char* ca_certificate_;
  std::size_t ca_size_;
  std::unique_ptr<Crypt32> crypt32_;
  HCRYPTMSG streamed_ = nullptr;
  CMSG_STREAM_INFO stream_info_{};
};
