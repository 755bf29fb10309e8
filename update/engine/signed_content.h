// Where the content of a signed download lies inside the message, so that a verified installer
// of hundreds of megabytes is written from the message itself rather than from a copy.
#pragma once

#include <cstddef>

// True when `message` is exactly one DER ContentInfo of type signedData whose encapsulated
// content is of type data, held in one definite-length primitive OCTET STRING; `content` and
// `content_length` then give that string's value inside `message`. Any other form (BER
// indefinite lengths, constructed strings, trailing bytes) gives false, and the caller copies
// the content out through CryptoAPI instead.
[[nodiscard]] bool LocateSignedContent(const unsigned char* message,
                                       std::size_t length,
                                       const unsigned char*& content,
                                       std::size_t& content_length);
