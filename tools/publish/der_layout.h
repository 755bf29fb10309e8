// The DER layout of a PKCS #7 SignedData message with attached content, split so that the
// content can be streamed between a small head and a small tail:
//
//   ContentInfo { signedData, [0] SignedData { version, digestAlgorithms,
//                 ContentInfo { data, [0] OCTET STRING <content> },
//                 [0] certificates, [1] crls, signerInfos } }
//
// OpenSSL signs a detached message (the content digested as it streams past); the attached
// one is that message with the content spliced in and every enclosing length recomputed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace glint::publish {

struct SignedLayout {
  std::string outer_oid;    // the signedData type, as a whole TLV
  std::string head_fields;  // version and digestAlgorithms, as TLVs
  std::string data_oid;     // the content type, as a TLV
  std::string tail;         // certificates, crls and signerInfos, as TLVs
  std::uint64_t content_length = 0;

  // Every byte before the content, for a content of `content_length` bytes.
  std::string Prefix() const;
  std::uint64_t TotalSize() const { return Prefix().size() + content_length + tail.size(); }
};

// The layout of a detached message (content_length 0).
std::optional<SignedLayout> ParseDetached(std::string_view der);

// The layout of an attached message from its first bytes (`head`, at least up to the start of
// the content) and its size; the tail is left empty and `content_offset` says where the
// content starts. nullopt when it is not a definite-length message of this shape.
std::optional<SignedLayout> ParseAttachedHead(std::string_view head,
                                              std::uint64_t file_size,
                                              std::uint64_t& content_offset);

// The tail with the one signer's signature value left out, and that signature; nullopt when the
// tail is not certificates followed by exactly one signer.
struct SplitTail {
  std::string unsigned_part;
  std::string signature;
};
std::optional<SplitTail> SplitSignature(std::string_view tail);

}  // namespace glint::publish
