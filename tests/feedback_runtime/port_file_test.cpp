// The port file: exact bytes, hidden, rewritten whole, removed; never written through a link.
#include <gtest/gtest.h>

#include <filesystem>

#include "feedback/runtime/feedback_paths.h"
#include "feedback/runtime/port_file.h"
#include "platform/windows.h"
#include "tests/feedback_runtime/runtime_fixture.h"

namespace glint::testing {
namespace {

class PortFileTest : public FeedbackRuntimeTest {
 protected:
  void SetUp() override {
    FeedbackRuntimeTest::SetUp();
    LogOn(u"ana");
    ASSERT_TRUE(CreateFeedbackFolders());
  }
  const std::string port_file_ = PlayerFolder() + "\\.feedback.cfg";
};

TEST_F(PortFileTest, HoldsExactlyTheKeyAndThePortAndIsHidden) {
  ASSERT_TRUE(WritePortFile(65535));
  EXPECT_EQ(ReadHostFile(Host(port_file_)), "FeedbackServicePort=65535");
  std::u16string wide;
  ASSERT_TRUE(Utf8ToWide(port_file_, wide));
  EXPECT_TRUE(GetFileAttributesW(wide.c_str()) & FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(WritePortFile(7));  // replaced whole, no trace of the longer text
  EXPECT_EQ(ReadHostFile(Host(port_file_)), "FeedbackServicePort=7");
  DeletePortFile();
  EXPECT_FALSE(std::filesystem::exists(Host(port_file_)));
  DeletePortFile();  // a missing file is no error
}

TEST_F(PortFileTest, NeverWritesThroughALinkOrAHardLink) {
  auto precious = PlantPrecious();
  std::filesystem::create_symlink(precious / ".feedback.cfg", Host(port_file_));
  ASSERT_TRUE(WritePortFile(4242));
  EXPECT_EQ(ReadHostFile(Host(port_file_)), "FeedbackServicePort=4242");
  std::filesystem::remove(Host(port_file_));
  std::filesystem::create_hard_link(precious / ".feedback.cfg", Host(port_file_));
  ASSERT_TRUE(WritePortFile(4243));
  EXPECT_EQ(ReadHostFile(Host(port_file_)), "FeedbackServicePort=4243");
  ExpectPreciousIntact(precious);
  // A link on the way to the folder: nothing is written there.
  std::filesystem::remove_all(Host(PlayerFolder()));
  std::filesystem::create_directory_symlink(precious, Host(PlayerFolder()));
  EXPECT_FALSE(WritePortFile(1));
  DeletePortFile();
  ExpectPreciousIntact(precious);
}

}  // namespace
}  // namespace glint::testing
