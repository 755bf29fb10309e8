// A signed message is verified without copying its content: the structure is split from the
// content, which is digested where it lies.
#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <ctime>

#include "platform/crypt32/detached_content.h"
#include "tests/support/test_pki.h"

namespace glint::testing {
namespace {

TEST(DetachedContentTest, SplitsASignedMessageIntoStructureAndContent) {
  std::int64_t now = std::time(nullptr);
  Identity root = MakeRootCa("Split Root", ValidAround(now));
  Identity signer = IssueCertificate(root, "Split Signer", CertKind::kEndEntity, ValidAround(now));
  for (std::size_t size :
       {std::size_t{0}, std::size_t{1}, std::size_t{127}, std::size_t{128}, std::size_t{70000}}) {
    std::string content(size, 'c');
    std::string message = SignContent(content, signer, {signer});
    const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
    platform::crypt::SplitMessage split;
    ASSERT_TRUE(platform::crypt::SplitSignedData(bytes, message.size(), split)) << size;
    EXPECT_EQ(split.content_length, size);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(split.content), split.content_length),
              content);
    EXPECT_GE(split.content, bytes);
    // The structure parses as a message whose content is detached.
    const unsigned char* cursor = split.structure.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(split.structure.size()));
    ASSERT_NE(p7, nullptr) << size;
    EXPECT_TRUE(PKCS7_get_detached(p7));
    PKCS7_free(p7);
  }
  unsigned char junk[] = {0x30, 0x80, 0x06, 0x00};  // indefinite length: parsed whole instead
  platform::crypt::SplitMessage split;
  EXPECT_FALSE(platform::crypt::SplitSignedData(junk, sizeof(junk), split));
}

}  // namespace
}  // namespace glint::testing
