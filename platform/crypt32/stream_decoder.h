// An incremental reader of a DER signed message for crypt32's streamed decode: it holds the
// message's start up to the content, passes the content through (to the caller and into the
// digests the message names) as it arrives, and holds the end (certificates and signer infos) up
// to a cap. Once complete, the message without its content is parsed for the signer checks, so
// memory stays the same whatever the content's size.
#pragma once

#include <openssl/bio.h>
#include <openssl/pkcs7.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "platform/win/types.h"

namespace glint::platform::crypt {

// Receives a piece of content; `final` on the last (which may be empty). False stops the decode.
using ContentOutput =
    std::function<bool(const unsigned char* data, std::size_t length, bool final)>;

// The most the start of a message (up to its content) and its end may hold.
inline constexpr std::size_t kStreamHeaderCap = 64 * 1024;
inline constexpr std::size_t kStreamTailCap = 4 * 1024 * 1024;

class StreamDecoder {
 public:
  explicit StreamDecoder(ContentOutput output);
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  // Decodes the next bytes. False with `error` the CryptoAPI code, or 0 when the output refused
  // (its caller's last error stands).
  [[nodiscard]] bool Feed(const unsigned char* data, std::size_t length, DWORD& error);
  bool complete() const { return phase_ == Phase::kComplete; }
  // The message without its content, once complete (owned here).
  PKCS7* message() const { return message_; }
  // The content's digests, one per algorithm the message names, as PKCS7_signatureVerify finds
  // them in a BIO chain.
  BIO* digests() const { return digests_; }

 private:
  enum class Phase { kHeader, kContent, kTail, kComplete };
  struct Span {
    std::size_t offset = 0;
    std::size_t length = 0;
  };
  // Where the parts that the content-less message is rebuilt from lie in `head_`.
  struct Layout {
    Span type, version, digest_set, inner_type;
    std::size_t content_start = 0;
    std::size_t content_length = 0;
    std::size_t tail_length = 0;
  };

  [[nodiscard]] bool FeedHeader(const unsigned char*& data, std::size_t& length, DWORD& error);
  [[nodiscard]] bool StartBody(DWORD& error);
  [[nodiscard]] bool FeedBody(const unsigned char* data, std::size_t length, DWORD& error);
  [[nodiscard]] bool PassContent(const unsigned char* data, std::size_t length, DWORD& error);
  [[nodiscard]] bool AddDigests(DWORD& error);
  [[nodiscard]] bool Finish(DWORD& error);

  ContentOutput output_;
  Phase phase_ = Phase::kHeader;
  std::vector<unsigned char> head_;
  Layout layout_;
  std::size_t content_left_ = 0;
  std::vector<unsigned char> tail_;
  BIO* digests_ = nullptr;
  PKCS7* message_ = nullptr;
};

}  // namespace glint::platform::crypt
