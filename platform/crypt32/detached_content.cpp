/*
 * Walks a DER signed message element by element, each read bounded by the element around it, and
 * then writes a second message in which the inner ContentInfo has lost its content. Nothing in the
 * result is touched until the walk has passed all its checks, so a false return leaves it as it
 * was. The lengths of the new message are worked out from the innermost element outwards, and its
 * headers then go out from the outermost inwards, with the unchanged parts copied between them.
 */
#include "platform/crypt32/detached_content.h"

namespace glint::platform::crypt {
namespace {

struct Tlv {
  unsigned char tag = 0;
  std::size_t header = 0;  // tag and length bytes
  std::size_t length = 0;  // value bytes
  std::size_t total() const { return header + length; }
};

// One DER element at data[0..size); false for indefinite or oversized lengths.
bool ReadTlv(const unsigned char* data, std::size_t size, Tlv& tlv) {
  // Low tag bits that are all ones announce a tag number spread over further bytes, which this
  // one-byte reader does not take.
  if (size < 2 || (data[0] & 0x1F) == 0x1F)
    return false;
  tlv.tag = data[0];
  std::size_t first = data[1];
  if (first < 0x80) {
    tlv.header = 2;
    tlv.length = first;
  } else {
    std::size_t count = first & 0x7F;
    // The low seven bits count the length bytes that follow: 0x82 means two, so the header is four
    // bytes.
    if (count == 0 || count > sizeof(std::size_t) || 2 + count > size)
      return false;  // indefinite length (BER) or too long
    tlv.length = 0;
    // Big-endian: the length bytes 01 00 give 1 << 8 | 0 = 256.
    for (std::size_t i = 0; i < count; ++i)
      tlv.length = (tlv.length << 8) | data[2 + i];
    tlv.header = 2 + count;
  }
  // Subtracting cannot wrap, since the header is known to fit by now; adding a huge length to the
  // header could.
  return tlv.length <= size - tlv.header;
}

// Measures by running the real writer on a scratch buffer, so the computed sizes cannot disagree
// with the headers written: 127 gives 2, 128 gives 3.
std::size_t HeaderSize(std::size_t length) {
  std::vector<unsigned char> scratch;
  AppendDerHeader(scratch, 0, length);
  return scratch.size();
}

}  // namespace

void AppendDerHeader(std::vector<unsigned char>& out, unsigned char tag, std::size_t length) {
  out.push_back(tag);
  if (length < 0x80) {
    out.push_back(static_cast<unsigned char>(length));
    return;
  }
  unsigned char bytes[sizeof(std::size_t)];
  int count = 0;
  // Collects the bytes lowest first, and the loop below reverses them: 300 is gathered as 2C 01
  // and written as 82 01 2C.
  for (std::size_t rest = length; rest != 0; rest >>= 8)
    bytes[count++] = static_cast<unsigned char>(rest & 0xFF);
  out.push_back(static_cast<unsigned char>(0x80 | count));
  while (count > 0)
    out.push_back(bytes[--count]);
}

bool SplitSignedData(const unsigned char* message, std::size_t length, SplitMessage& split) {
  // ContentInfo ::= SEQUENCE { contentType OID, content [0] EXPLICIT SignedData }
  Tlv outer, type, explicit0, signed_data;
  if (!ReadTlv(message, length, outer) || outer.tag != 0x30)
    return false;
  const unsigned char* p = message + outer.header;
  const unsigned char* end = p + outer.length;
  if (!ReadTlv(p, end - p, type) || type.tag != 0x06)
    return false;
  const unsigned char* type_at = p;
  p += type.total();
  if (!ReadTlv(p, end - p, explicit0) || explicit0.tag != 0xA0)
    return false;
  // Stepping over the header alone descends into the element; total() would pass over it.
  p += explicit0.header;
  if (!ReadTlv(p, end - p, signed_data) || signed_data.tag != 0x30)
    return false;
  // SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo, [certificates],
  //                           [crls], signerInfos }
  const unsigned char* sd = p + signed_data.header;
  const unsigned char* sd_end = sd + signed_data.length;
  Tlv version, digests, inner;
  if (!ReadTlv(sd, sd_end - sd, version) || version.tag != 0x02)
    return false;
  const unsigned char* digests_at = sd + version.total();
  if (!ReadTlv(digests_at, sd_end - digests_at, digests) || digests.tag != 0x31)
    return false;
  const unsigned char* inner_at = digests_at + digests.total();
  if (!ReadTlv(inner_at, sd_end - inner_at, inner) || inner.tag != 0x30)
    return false;
  // The inner ContentInfo: OID data, [0] EXPLICIT OCTET STRING.
  Tlv inner_type, content_wrap, octets;
  const unsigned char* q = inner_at + inner.header;
  const unsigned char* q_end = q + inner.length;
  if (!ReadTlv(q, q_end - q, inner_type) || inner_type.tag != 0x06)
    return false;
  const unsigned char* wrap_at = q + inner_type.total();
  // The wrapper has to reach the exact end of the inner ContentInfo, or the rebuilt message would
  // silently drop whatever followed it.
  if (!ReadTlv(wrap_at, q_end - wrap_at, content_wrap) || content_wrap.tag != 0xA0 ||
      wrap_at + content_wrap.total() != q_end)
    return false;
  const unsigned char* octets_at = wrap_at + content_wrap.header;
  if (!ReadTlv(octets_at, content_wrap.length, octets) || octets.tag != 0x04 ||
      octets.total() != content_wrap.length)
    return false;
  // Points into the caller's message, which must therefore outlive the split.
  split.content = octets_at + octets.header;
  split.content_length = octets.length;

  // Rebuild with the inner ContentInfo holding only its type.
  const unsigned char* after_inner = inner_at + inner.total();
  // Innermost first, because each enclosing length includes the headers of what it holds.
  std::size_t inner_new = inner_type.total();
  std::size_t sd_new = version.total() + digests.total() + HeaderSize(inner_new) + inner_new +
                       static_cast<std::size_t>(sd_end - after_inner);
  std::size_t explicit_new = HeaderSize(sd_new) + sd_new;
  std::size_t outer_new = type.total() + HeaderSize(explicit_new) + explicit_new;
  std::vector<unsigned char>& out = split.structure;
  out.clear();
  out.reserve(HeaderSize(outer_new) + outer_new);
  AppendDerHeader(out, 0x30, outer_new);
  out.insert(out.end(), type_at, type_at + type.total());
  AppendDerHeader(out, 0xA0, explicit_new);
  AppendDerHeader(out, 0x30, sd_new);
  out.insert(out.end(), sd, inner_at);  // version and digest algorithms
  AppendDerHeader(out, 0x30, inner_new);
  out.insert(out.end(), q, q + inner_type.total());
  // Copied as raw bytes without being looked at; checking them is left to whoever parses the
  // structure.
  out.insert(out.end(), after_inner, sd_end);  // certificates, crls, signer infos
  return true;
}

}  // namespace glint::platform::crypt
