// Splitting a DER signed message into its structure and its content, so that a large download is
// verified without copying its content: the structure is parsed on its own (as a message whose
// content is detached) and the content is read where it lies in the caller's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace glint::platform::crypt {

struct SplitMessage {
  std::vector<unsigned char> structure;    // the message without its content (DER)
  const unsigned char* content = nullptr;  // inside the original message
  std::size_t content_length = 0;
};

// False when the message is not a definite-length SignedData with attached data content; the
// caller then parses it whole.
bool SplitSignedData(const unsigned char* message, std::size_t length, SplitMessage& split);

// Appends a DER tag and definite length.
void AppendDerHeader(std::vector<unsigned char>& out, unsigned char tag, std::size_t length);

}  // namespace glint::platform::crypt
