#include "update/engine/signed_content.h"

#include <cstring>

namespace {

// pkcs7-signedData and pkcs7-data (1.2.840.113549.1.7.2 and .1), DER-encoded with tag and length.
constexpr unsigned char kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                            0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr unsigned char kDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                      0xF7, 0x0D, 0x01, 0x07, 0x01};

// A cursor over DER elements that refuses anything but definite lengths within its bounds.
class DerCursor {
 public:
  DerCursor(const unsigned char* at, std::size_t size) : at_(at), end_(at + size) {}

  // Enters the element at the cursor when it has `tag`: the returned cursor covers its value,
  // and this one moves past it.
  bool Enter(unsigned char tag, DerCursor& inner) {
    const unsigned char* value = nullptr;
    std::size_t length = 0;
    if (!Element(tag, value, length))
      return false;
    inner = DerCursor(value, length);
    return true;
  }
  // Steps over one element with `tag`.
  bool Skip(unsigned char tag) {
    const unsigned char* value = nullptr;
    std::size_t length = 0;
    return Element(tag, value, length);
  }
  // Steps over the exact bytes given.
  bool Expect(const unsigned char* bytes, std::size_t size) {
    if (static_cast<std::size_t>(end_ - at_) < size || std::memcmp(at_, bytes, size) != 0)
      return false;
    at_ += size;
    return true;
  }
  bool Element(unsigned char tag, const unsigned char*& value, std::size_t& length) {
    std::size_t left = static_cast<std::size_t>(end_ - at_);
    if (left < 2 || at_[0] != tag)
      return false;
    std::size_t header = 2;
    length = at_[1];
    if (length >= 0x80) {
      std::size_t count = length & 0x7F;
      if (count == 0 || count > sizeof(std::size_t) || left < 2 + count)
        return false;  // indefinite (BER) or longer than any message
      length = 0;
      for (std::size_t i = 0; i < count; ++i)
        length = (length << 8) | at_[2 + i];
      header += count;
    }
    if (length > left - header)
      return false;
    value = at_ + header;
    at_ = value + length;
    return true;
  }
  bool AtEnd() const { return at_ == end_; }

 private:
  const unsigned char* at_;
  const unsigned char* end_;
};

}  // namespace

bool LocateSignedContent(const unsigned char* message,
                         std::size_t length,
                         const unsigned char*& content,
                         std::size_t& content_length) {
  // ContentInfo ::= SEQUENCE { contentType, [0] EXPLICIT SignedData }
  // SignedData ::= SEQUENCE { version, digestAlgorithms SET, contentInfo, ... }
  // contentInfo ::= SEQUENCE { contentType data, [0] EXPLICIT OCTET STRING }
  DerCursor whole(message, length);
  DerCursor info(nullptr, 0), wrapped(nullptr, 0), signed_data(nullptr, 0);
  DerCursor inner(nullptr, 0), inner_wrapped(nullptr, 0);
  if (message == nullptr || !whole.Enter(0x30, info) || !whole.AtEnd() ||
      !info.Expect(kSignedDataOid, sizeof(kSignedDataOid)) || !info.Enter(0xA0, wrapped) ||
      !info.AtEnd() || !wrapped.Enter(0x30, signed_data) || !wrapped.AtEnd() ||
      !signed_data.Skip(0x02) || !signed_data.Skip(0x31) || !signed_data.Enter(0x30, inner) ||
      !inner.Expect(kDataOid, sizeof(kDataOid)) || !inner.Enter(0xA0, inner_wrapped) ||
      !inner.AtEnd())
    return false;
  const unsigned char* value = nullptr;
  std::size_t value_length = 0;
  if (!inner_wrapped.Element(0x04, value, value_length) || !inner_wrapped.AtEnd())
    return false;
  content = value;
  content_length = value_length;
  return true;
}
