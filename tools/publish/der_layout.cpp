/*
 * Splits a signed DER message into the pieces around its content and works out the enclosing
 * headers again for a given content length. The two parsers walk a Cursor down the nesting,
 * entering the wrappers and copying out the whole elements between them, and the resulting
 * SignedLayout feeds Prefix(). To attach content to a detached message, a caller sets
 * content_length on the parsed layout, then writes Prefix(), the content and the tail in that
 * order. SplitSignature works on a tail alone and parts the signature value from the rest.
 */
#include "tools/publish/der_layout.h"

#include <vector>

namespace glint::publish {
namespace {

// Tags are compared as whole identifier bytes, so the constructed bit (0x20) is part of the value:
// SEQUENCE is number 16, hence 0x30, and a constructed context tag [0] is 0xA0.
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kExplicit0 = 0xA0;

// `length` counts the content only; `header_size` covers the tag and the length bytes. ReadHeader
// does not compare `length` with the buffer, which lets ParseAttachedHead work on a head that
// stops before the content does.
struct Header {
  unsigned char tag = 0;
  std::size_t header_size = 0;
  std::uint64_t length = 0;
};

// A definite-length header at `at`; nullopt when it does not fit in `der` or is not DER.
std::optional<Header> ReadHeader(std::string_view der, std::size_t at) {
  if (at + 2 > der.size())
    return std::nullopt;
  Header header;
  header.tag = static_cast<unsigned char>(der[at]);
  unsigned char first = static_cast<unsigned char>(der[at + 1]);
  if (first < 0x80) {
    header.header_size = 2;
    header.length = first;
    return header;
  }
  // Long form: the low seven bits count the big-endian length bytes that follow. 30 82 01 00 gives
  // count 2, length 256 and header_size 4. At most eight bytes fit the 64-bit length.
  std::size_t count = first & 0x7F;
  if (count == 0 || count > 8 || at + 2 + count > der.size())
    return std::nullopt;  // indefinite length, or longer than anything this tool writes
  for (std::size_t i = 0; i < count; ++i)
    header.length = (header.length << 8) | static_cast<unsigned char>(der[at + 2 + i]);
  header.header_size = 2 + count;
  return header;
}

// Writes the shortest length form, as DER demands: 5 becomes one byte 05, while 300 (0x012C)
// becomes 82 01 2C.
std::string EncodeHeader(unsigned char tag, std::uint64_t length) {
  std::string header(1, static_cast<char>(tag));
  if (length < 0x80) {
    header += static_cast<char>(length);
    return header;
  }
  std::string bytes;
  // Prepending the low byte each round gives big-endian order, and stopping at zero leaves no
  // leading zero byte.
  for (std::uint64_t rest = length; rest > 0; rest >>= 8)
    bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
  header += static_cast<char>(0x80 | bytes.size());
  return header + bytes;
}

// Reads consecutive elements from a buffer, each checked against the tag it must have.
class Cursor {
 public:
  // The cursor only views `der`, which must outlive it. `end` stays fixed: entering an element
  // does not narrow it to that element, so the parsers compare the lengths themselves.
  Cursor(std::string_view der, std::size_t at, std::size_t end) : der_(der), at_(at), end_(end) {}

  // Steps over the header only, so the next read sees the first child. On failure the position
  // does not move.
  std::optional<Header> Enter(unsigned char tag) {
    auto header = ReadHeader(der_, at_);
    if (!header || header->tag != tag || at_ + header->header_size > end_)
      return std::nullopt;
    at_ += header->header_size;
    return header;
  }
  // A whole element (header and content) as bytes.
  std::optional<std::string_view> Whole(unsigned char tag) {
    // A `tag` of 0 accepts whatever element comes next.
    auto header = ReadHeader(der_, at_);
    if (!header || (tag != 0 && header->tag != tag))
      return std::nullopt;
    std::uint64_t size = header->header_size + header->length;
    if (size > end_ - at_)
      return std::nullopt;
    std::string_view whole = der_.substr(at_, static_cast<std::size_t>(size));
    at_ += static_cast<std::size_t>(size);
    return whole;
  }
  std::size_t at() const { return at_; }
  bool done() const { return at_ == end_; }

 private:
  std::string_view der_;
  std::size_t at_;
  std::size_t end_;
};

}  // namespace

// Built from the innermost header outwards, because each length includes the size of the headers
// inside it. With 300 content bytes the OCTET STRING header takes 4 bytes, so explicit_length is
// 304 and its own header takes 4 more; an 11-byte data_oid then makes info_length 319.
std::string SignedLayout::Prefix() const {
  std::string octet = EncodeHeader(kOctetString, content_length);
  std::uint64_t explicit_length = octet.size() + content_length;
  std::string content_explicit = EncodeHeader(kExplicit0, explicit_length);
  std::uint64_t info_length = data_oid.size() + content_explicit.size() + explicit_length;
  std::string info = EncodeHeader(kSequence, info_length);
  // The tail is counted here although it is written after the content, so it must be in place
  // before Prefix() is called.
  std::uint64_t signed_length = head_fields.size() + info.size() + info_length + tail.size();
  std::string signed_data = EncodeHeader(kSequence, signed_length);
  std::uint64_t wrapper_length = signed_data.size() + signed_length;
  std::string wrapper = EncodeHeader(kExplicit0, wrapper_length);
  std::string outer = EncodeHeader(kSequence, outer_oid.size() + wrapper.size() + wrapper_length);
  return outer + outer_oid + wrapper + signed_data + head_fields + info + data_oid +
         content_explicit + octet;
}

std::optional<SignedLayout> ParseDetached(std::string_view der) {
  Cursor outer(der, 0, der.size());
  SignedLayout layout;
  // Each step runs only if the one before it succeeded, so testing the last result covers the
  // whole chain.
  auto top = outer.Enter(kSequence);
  auto oid = top ? outer.Whole(kOid) : std::nullopt;
  auto wrapper = oid ? outer.Enter(kExplicit0) : std::nullopt;
  auto signed_data = wrapper ? outer.Enter(kSequence) : std::nullopt;
  // The SignedData has to reach the last byte, since everything after the inner ContentInfo is
  // taken as the tail.
  if (!signed_data || outer.at() + signed_data->length != der.size())
    return std::nullopt;
  Cursor fields(der, outer.at(), der.size());
  auto version = fields.Whole(kInteger);
  auto algorithms = version ? fields.Whole(kSet) : std::nullopt;
  auto info = algorithms ? fields.Enter(kSequence) : std::nullopt;
  auto data_oid = info ? fields.Whole(kOid) : std::nullopt;
  if (!data_oid || info->length != data_oid->size())
    return std::nullopt;  // the content must be absent: the message is detached
  layout.outer_oid = *oid;
  layout.head_fields = std::string(*version) + std::string(*algorithms);
  layout.data_oid = *data_oid;
  layout.tail = der.substr(fields.at());
  return layout;
}

std::optional<SignedLayout> ParseAttachedHead(std::string_view head,
                                              std::uint64_t file_size,
                                              std::uint64_t& content_offset) {
  Cursor cursor(head, 0, head.size());
  auto top = cursor.Enter(kSequence);
  auto oid = top ? cursor.Whole(kOid) : std::nullopt;
  auto wrapper = oid ? cursor.Enter(kExplicit0) : std::nullopt;
  auto signed_data = wrapper ? cursor.Enter(kSequence) : std::nullopt;
  auto version = signed_data ? cursor.Whole(kInteger) : std::nullopt;
  auto algorithms = version ? cursor.Whole(kSet) : std::nullopt;
  auto info = algorithms ? cursor.Enter(kSequence) : std::nullopt;
  auto data_oid = info ? cursor.Whole(kOid) : std::nullopt;
  auto content_explicit = data_oid ? cursor.Enter(kExplicit0) : std::nullopt;
  auto octet = content_explicit ? cursor.Enter(kOctetString) : std::nullopt;
  // `head` may be shorter than the file, so the outermost header's declared size is compared with
  // `file_size` instead.
  if (!octet || top->header_size + top->length != file_size)
    return std::nullopt;
  SignedLayout layout;
  layout.outer_oid = *oid;
  layout.head_fields = std::string(*version) + std::string(*algorithms);
  layout.data_oid = *data_oid;
  layout.content_length = octet->length;
  // `head` starts at the first byte of the file, so the cursor position is also the file offset.
  // It is stored before the last check and may therefore change even when nullopt is returned.
  content_offset = cursor.at();
  if (content_offset + octet->length > file_size)
    return std::nullopt;
  return layout;
}

std::optional<SplitTail> SplitSignature(std::string_view tail) {
  Cursor cursor(tail, 0, tail.size());
  std::string unsigned_part;
  // Certificates ([0]) and CRLs ([1]) come first and are kept whole.
  while (!cursor.done() && (static_cast<unsigned char>(tail[cursor.at()]) & 0xF0) == 0xA0) {
    auto element = cursor.Whole(0);
    if (!element)
      return std::nullopt;
    unsigned_part += *element;
  }
  auto signers = cursor.Enter(kSet);
  std::size_t signer_start = cursor.at();
  auto signer = signers ? cursor.Enter(kSequence) : std::nullopt;
  // The SET must hold exactly this signer: a 4-byte header with 256 content bytes requires a SET
  // length of 260, and a second signer would make it larger. The signer must also end the tail.
  if (!signer || signers->length != cursor.at() - signer_start + signer->length ||
      cursor.at() + signer->length != tail.size())
    return std::nullopt;
  SplitTail split;
  bool found = false;
  // Fixed empty headers replace the real ones, whose lengths vary with the signature size. Tails
  // that differ only in the signature thus give the same unsigned_part, which is no longer valid
  // DER.
  unsigned_part += EncodeHeader(kSet, 0) + EncodeHeader(kSequence, 0);  // the shape, lengths aside
  while (!cursor.done()) {
    std::size_t at = cursor.at();
    auto element = cursor.Whole(0);
    if (!element)
      return std::nullopt;
    // Only direct children of the signer are looked at, so an OCTET STRING nested in another
    // element is not mistaken for the signature. A later direct one stays in unsigned_part.
    if (static_cast<unsigned char>(tail[at]) == kOctetString && !found) {
      found = true;
      split.signature = element->substr(ReadHeader(tail, at)->header_size);
    } else {
      unsigned_part += *element;
    }
  }
  if (!found)
    return std::nullopt;
  split.unsigned_part = std::move(unsigned_part);
  return split;
}

}  // namespace glint::publish
