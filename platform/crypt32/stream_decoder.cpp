/*
 * Decodes a DER signed message that arrives in pieces of whatever size, holding just its head and
 * tail in memory while the content streams through. Feed moves through the phases header, content,
 * tail and complete: the head is buffered and parsed until the content's position and length are
 * known, content bytes are digested and handed to the output callback, and the tail is collected
 * until its declared length is reached. Finish then joins head and tail into a message without
 * content and parses it. The digest chain has to be built from the head before the first content
 * byte passes. A failure with error 0 means that the callback refused the data.
 */
#include "platform/crypt32/stream_decoder.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/crypt32/crypt32.h"
#include "platform/crypt32/detached_content.h"
#include "platform/kernel32/error.h"

namespace glint::platform::crypt {
namespace {

// DER of the object identifiers 1.2.840.113549.1.7.2 (signed data) and .1 (data).
constexpr unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x07, 0x01};

// kMore is no failure: it says that the buffered bytes are right so far but end too early.
enum class Step { kOk, kMore, kBad };

// Positions are offsets into the buffered head, so end() can serve as the limit for nested
// elements even when it lies beyond the bytes received.
struct Tlv {
  std::size_t start = 0;   // of the tag
  std::size_t header = 0;  // tag and length bytes
  std::size_t length = 0;  // value bytes
  std::size_t end() const { return start + header + length; }
};

// Reads what is buffered so far; kMore until the element asked for is there.
struct Reader {
  const unsigned char* data;
  std::size_t size;
  std::size_t pos = 0;
  DWORD& error;

  Step Bad(DWORD code) {
    error = code;
    return Step::kBad;
  }

  // The tag and definite length of the next element, which must end by `limit`.
  Step Header(unsigned char tag, std::size_t limit, Tlv& tlv) {
    // The limit is tested before the buffer size: an element that has no room in its parent is
    // corrupt however many bytes are still to come, whereas a short buffer merely has to wait.
    if (pos >= limit)
      return Bad(CRYPT_E_ASN1_CORRUPT);
    if (pos >= size)
      return Step::kMore;
    // Another tag, a constructed form where a primitive one is read (content in pieces), or
    // an indefinite length below: this reader takes DER only.
    if (data[pos] != tag)
      return Bad(CRYPT_E_ASN1_BADTAG);
    if (pos + 1 >= size)
      return Step::kMore;
    std::size_t first = data[pos + 1];
    std::size_t header = 2, length = first;
    if (first == 0x80)
      return Bad(CRYPT_E_ASN1_BADTAG);
    if (first > 0x80) {
      std::size_t count = first & 0x7F;
      if (count > sizeof(std::size_t))
        return Bad(CRYPT_E_ASN1_LARGE);
      if (pos + 2 + count > size)
        return Step::kMore;
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | data[pos + 2 + i];
      header += count;
    }
    // Testing the header first keeps the second subtraction from wrapping, and no sum is formed
    // that a huge length could overflow.
    if (header > limit - pos || length > limit - pos - header)
      return Bad(CRYPT_E_ASN1_CORRUPT);
    tlv = Tlv{pos, header, length};
    // Leaves the position at the value, so the next read descends into this element.
    pos += header;
    return Step::kOk;
  }

  // A whole element, value included (it must fit the header cap).
  Step Whole(unsigned char tag, std::size_t limit, Tlv& tlv) {
    Step step = Header(tag, limit, tlv);
    if (step != Step::kOk)
      return step;
    // Tested before waiting for the value, since one larger than the cap could never be buffered
    // whole.
    if (tlv.length > kStreamHeaderCap)
      return Bad(CRYPT_E_ASN1_LARGE);
    if (tlv.end() > size) {
      // Goes back to the tag, so that an incomplete element counts as unread.
      pos = tlv.start;
      return Step::kMore;
    }
    pos = tlv.end();
    return Step::kOk;
  }

  // Compares tag and length bytes along with the value. The element must have been read with
  // Whole, which guarantees that its bytes are in the buffer.
  bool Is(const Tlv& tlv, const unsigned char* bytes, std::size_t length) const {
    return tlv.header + tlv.length == length && std::memcmp(data + tlv.start, bytes, length) == 0;
  }
};

#define GLINT_STEP(expression) \
  do {                         \
    Step step_ = (expression); \
    if (step_ != Step::kOk)    \
      return step_;            \
  } while (false)

// ContentInfo { signedData, [0] SignedData { version, digestAlgorithms, ContentInfo { data,
// [0] OCTET STRING } ...: everything before the content, with the lengths that must nest.
template <typename LayoutT>
Step ParseHead(Reader& r, LayoutT& layout) {
  Tlv outer, type, explicit0, signed_data, version, digests, inner, inner_type, wrap, octets;
  // The size of the whole message is unknown here, so the outermost element has no limit except
  // what std::size_t can hold.
  GLINT_STEP(r.Header(0x30, SIZE_MAX, outer));
  GLINT_STEP(r.Whole(0x06, outer.end(), type));
  if (!r.Is(type, kSignedDataOid, sizeof(kSignedDataOid)))
    return r.Bad(CRYPT_E_INVALID_MSG_TYPE);
  GLINT_STEP(r.Header(0xA0, outer.end(), explicit0));
  GLINT_STEP(r.Header(0x30, explicit0.end(), signed_data));
  // The three wrappers must end at the same byte. That makes the end of SignedData the end of the
  // message, on which the tail length below relies.
  if (explicit0.end() != outer.end() || signed_data.end() != explicit0.end())
    return r.Bad(CRYPT_E_ASN1_CORRUPT);
  std::size_t sd_end = signed_data.end();
  GLINT_STEP(r.Whole(0x02, sd_end, version));
  GLINT_STEP(r.Whole(0x31, sd_end, digests));
  GLINT_STEP(r.Header(0x30, sd_end, inner));
  GLINT_STEP(r.Whole(0x06, inner.end(), inner_type));
  if (!r.Is(inner_type, kDataOid, sizeof(kDataOid)))
    return r.Bad(CRYPT_E_INVALID_MSG_TYPE);
  std::size_t content_length = 0;
  // Without content the position already stands at the end of the inner ContentInfo, and the
  // length stays 0.
  if (r.pos != inner.end()) {  // else the content is absent (a detached signature)
    GLINT_STEP(r.Header(0xA0, inner.end(), wrap));
    GLINT_STEP(r.Header(0x04, wrap.end(), octets));
    if (wrap.end() != inner.end() || octets.end() != wrap.end())
      return r.Bad(CRYPT_E_ASN1_CORRUPT);
    content_length = octets.length;
  }
  // Filled in only once the entire head has been read, so an attempt that ends in kMore or kBad
  // leaves the layout alone.
  layout.type = {type.start, type.header + type.length};
  layout.version = {version.start, version.header + version.length};
  layout.digest_set = {digests.start, digests.header + digests.length};
  layout.inner_type = {inner_type.start, inner_type.header + inner_type.length};
  layout.content_start = r.pos;
  layout.content_length = content_length;
  // What follows the inner ContentInfo: with SignedData ending at 1500 and the inner element at
  // 1100, the tail is 400 bytes.
  layout.tail_length = sd_end - inner.end();
  return Step::kOk;
}

#undef GLINT_STEP

bool HasDigest(BIO* chain, int type) {
  // BIO_find_type starts with the BIO it is given, so the search has to resume at the next one or
  // it would find the same digest for ever.
  for (BIO* at = BIO_find_type(chain, BIO_TYPE_MD); at;
       at = BIO_find_type(BIO_next(at), BIO_TYPE_MD)) {
    EVP_MD_CTX* context = nullptr;
    if (BIO_get_md_ctx(at, &context) == 1 && context && EVP_MD_CTX_get_type(context) == type)
      return true;
  }
  return false;
}

std::size_t DerHeaderSize(std::size_t length) {
  std::vector<unsigned char> scratch;
  AppendDerHeader(scratch, 0, length);
  return scratch.size();
}

}  // namespace

// The null sink ends the chain and swallows what is written to it, leaving the digest filters in
// front to do the work. A failed allocation is reported by Feed, as a constructor has no return
// value for it.
StreamDecoder::StreamDecoder(ContentOutput output)
    : output_(std::move(output)), digests_(BIO_new(BIO_s_null())) {}

StreamDecoder::~StreamDecoder() {
  // The member holds the front of the chain, so this frees the digest filters together with the
  // sink.
  BIO_free_all(digests_);
  PKCS7_free(message_);
}

bool StreamDecoder::Feed(const unsigned char* data, std::size_t length, DWORD& error) {
  if (!digests_) {
    error = ERROR_OUTOFMEMORY;
    return false;
  }
  // FeedHeader advances data and length by reference, so FeedBody receives just what the head did
  // not take. While the head is incomplete that is nothing.
  if (phase_ == Phase::kHeader && !FeedHeader(data, length, error))
    return false;
  return FeedBody(data, length, error);
}

// Buffers the start of the message until everything before the content is there; what follows
// it in the buffer is handed on to the body.
bool StreamDecoder::FeedHeader(const unsigned char*& data, std::size_t& length, DWORD& error) {
  while (length > 0 && phase_ == Phase::kHeader) {
    std::size_t taken = std::min(length, kStreamHeaderCap - head_.size());
    head_.insert(head_.end(), data, data + taken);
    data += taken;
    length -= taken;
    // Each attempt parses again from offset 0, so no parser state has to survive between calls;
    // the cap on the head bounds the repeated work.
    Reader reader{head_.data(), head_.size(), 0, error};
    Step step = ParseHead(reader, layout_);
    if (step == Step::kBad)
      return false;
    if (step == Step::kMore) {
      // A full buffer cannot take the bytes still needed, so waiting for more would never end.
      if (head_.size() == kStreamHeaderCap) {
        error = CRYPT_E_ASN1_LARGE;
        return false;
      }
      continue;
    }
    // The last piece may have brought content and even tail bytes along. They are copied out
    // before the head is cut back to what precedes the content, the part Finish needs later.
    std::vector<unsigned char> rest(
        head_.begin() + static_cast<std::ptrdiff_t>(layout_.content_start), head_.end());
    head_.resize(layout_.content_start);
    // StartBody comes first because it sets up the digests and leaves the header phase, which also
    // ends this loop.
    if (!StartBody(error) || !FeedBody(rest.data(), rest.size(), error))
      return false;
  }
  return true;
}

bool StreamDecoder::StartBody(DWORD& error) {
  // Judged by the declared length, so an oversized tail is refused before any content has been
  // passed on.
  if (layout_.tail_length > kStreamTailCap) {
    error = CRYPT_E_ASN1_LARGE;
    return false;
  }
  if (!AddDigests(error))
    return false;
  content_left_ = layout_.content_length;
  phase_ = Phase::kContent;
  // FeedBody calls the output only when content bytes arrive, so empty content would otherwise
  // never be reported as finished.
  if (content_left_ == 0) {  // nothing to pass on but the end
    if (!output_(nullptr, 0, true)) {
      error = 0;
      return false;
    }
    phase_ = Phase::kTail;
  }
  return true;
}

// One digest BIO per algorithm the message names that this system knows, in front of the sink.
bool StreamDecoder::AddDigests(DWORD& error) {
  const unsigned char* set = head_.data() + layout_.digest_set.offset;
  // The set's own header is skipped by hand: a short length makes it 2 bytes, while a length byte
  // of 0x82 makes it 2 + 2 = 4.
  std::size_t set_header = 2 + ((set[1] & 0x80) ? (set[1] & 0x7F) : 0);
  const unsigned char* cursor = set + set_header;
  const unsigned char* end = set + layout_.digest_set.length;
  while (cursor < end) {
    // Moves the cursor past the algorithm it parsed, which is what advances the loop.
    X509_ALGOR* algorithm = d2i_X509_ALGOR(nullptr, &cursor, end - cursor);
    if (!algorithm) {
      error = CRYPT_E_ASN1_CORRUPT;
      return false;
    }
    const EVP_MD* md = EVP_get_digestbyobj(algorithm->algorithm);
    X509_ALGOR_free(algorithm);
    // An unknown algorithm fails only the signer that uses it; one named twice is digested
    // once, so that a hostile list cannot multiply the work per byte.
    if (!md || HasDigest(digests_, EVP_MD_get_type(md)))
      continue;
    BIO* digest = BIO_new(BIO_f_md());
    if (!digest || !BIO_set_md(digest, md)) {
      BIO_free(digest);
      error = ERROR_OUTOFMEMORY;
      return false;
    }
    // The new filter goes in front and becomes the head of the chain, so one write passes through
    // all digests on its way to the sink.
    digests_ = BIO_push(digest, digests_);
  }
  return true;
}

bool StreamDecoder::FeedBody(const unsigned char* data, std::size_t length, DWORD& error) {
  while (length > 0) {
    if (phase_ == Phase::kContent) {
      // One call can span phases: of 100 bytes with 60 of content left, 60 are passed on here and
      // the other 40 go to the tail on the next round.
      std::size_t piece = std::min(length, content_left_);
      if (!PassContent(data, piece, error))
        return false;
      data += piece;
      length -= piece;
    } else if (phase_ == Phase::kTail) {
      std::size_t piece = std::min(length, layout_.tail_length - tail_.size());
      tail_.insert(tail_.end(), data, data + piece);
      data += piece;
      length -= piece;
    } else if (phase_ == Phase::kComplete) {
      error = CRYPT_E_ASN1_CORRUPT;  // bytes after the end of the message
      return false;
    }
    // Checked after every piece, so the message is complete as soon as its last byte is in, and
    // anything further in the same call meets the kComplete branch.
    if (phase_ == Phase::kTail && tail_.size() == layout_.tail_length && !Finish(error))
      return false;
  }
  return true;
}

bool StreamDecoder::PassContent(const unsigned char* data, std::size_t length, DWORD& error) {
  for (std::size_t done = 0; done < length;) {
    // BIO_write takes its length as an int, so larger pieces are written in several goes.
    int piece = static_cast<int>(std::min<std::size_t>(length - done, INT_MAX / 2));
    if (BIO_write(digests_, data + done, piece) != piece) {
      error = ERROR_OUTOFMEMORY;
      return false;
    }
    done += static_cast<std::size_t>(piece);
  }
  // Reduced before the output is called, because the callback's last argument tells whether this
  // piece ends the content.
  content_left_ -= length;
  if (!output_(data, length, content_left_ == 0)) {
    error = 0;
    return false;
  }
  if (content_left_ == 0)
    phase_ = Phase::kTail;
  return true;
}

// Rebuilds the message with its inner content holding only its type, and parses that.
bool StreamDecoder::Finish(DWORD& error) {
  // Spans are offsets into the buffered head; these two turn them into iterators for copying.
  auto part = [&](const Span& span) {
    return head_.begin() + static_cast<std::ptrdiff_t>(span.offset);
  };
  auto part_end = [&](const Span& span) {
    return part(span) + static_cast<std::ptrdiff_t>(span.length);
  };
  // Sizes add up from the inside out. With a version of 3 bytes, a digest set of 15, types of 11
  // each and a tail of 400, signed_data is 3 + 15 + 2 + 11 + 400 = 431, explicit0 is 4 + 431 = 435
  // and outer is 11 + 4 + 435 = 450.
  std::size_t inner = layout_.inner_type.length;
  std::size_t signed_data = layout_.version.length + layout_.digest_set.length +
                            DerHeaderSize(inner) + inner + tail_.size();
  std::size_t explicit0 = DerHeaderSize(signed_data) + signed_data;
  std::size_t outer = layout_.type.length + DerHeaderSize(explicit0) + explicit0;
  std::vector<unsigned char> structure;
  structure.reserve(DerHeaderSize(outer) + outer);
  AppendDerHeader(structure, 0x30, outer);
  structure.insert(structure.end(), part(layout_.type), part_end(layout_.type));
  AppendDerHeader(structure, 0xA0, explicit0);
  AppendDerHeader(structure, 0x30, signed_data);
  structure.insert(structure.end(), part(layout_.version), part_end(layout_.version));
  structure.insert(structure.end(), part(layout_.digest_set), part_end(layout_.digest_set));
  AppendDerHeader(structure, 0x30, inner);
  structure.insert(structure.end(), part(layout_.inner_type), part_end(layout_.inner_type));
  structure.insert(structure.end(), tail_.begin(), tail_.end());
  const unsigned char* cursor = structure.data();
  message_ = d2i_PKCS7(nullptr, &cursor, static_cast<long>(structure.size()));
  // The cursor must land on the end of the buffer, so a message that parses but leaves bytes over
  // is refused too.
  if (!message_ || cursor != structure.data() + structure.size() ||
      !PKCS7_type_is_signed(message_)) {
    error = CRYPT_E_ASN1_CORRUPT;
    return false;
  }
  // Swapping with an empty vector gives the memory back, which clear() need not do; the parsed
  // message holds its own copy.
  std::vector<unsigned char>().swap(tail_);
  phase_ = Phase::kComplete;
  return true;
}

}  // namespace glint::platform::crypt
