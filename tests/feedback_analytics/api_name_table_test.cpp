// The API name table: its form, and its order, which daily summaries and reports depend on.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include "feedback/analytics/api_name_table.h"

namespace {

TEST(ApiNameTable, EntriesHaveTheFormAndAreDistinct) {
  const std::regex form(R"(glint(\.[A-Za-z0-9]+)*::[A-Z][A-Za-z0-9]*)");
  std::set<std::string> seen;
  for (const char* name : ApiNameTable()) {
    EXPECT_TRUE(std::regex_match(name, form)) << name;
    EXPECT_TRUE(seen.insert(name).second) << name;
  }
  EXPECT_EQ(seen.size(), 137u);
}

TEST(ApiNameTable, CodesArePositionsAndTheOrderIsPinned) {
  ApiCodeMap codes;
  // The daily summary header's example.
  EXPECT_EQ(codes.Find("glint.display3D::Context3D"), 17);
  for (int code = 1; code <= kApiCount; ++code)
    EXPECT_EQ(codes.Find(ApiNameTable()[code - 1]), code);
  EXPECT_EQ(codes.Find("glint.display3D::context3D"), 0);
  EXPECT_EQ(codes.Find(""), 0);

  // Files and reports already written carry these codes: an entry that moves, changes or
  // disappears changes this digest (FNV-1a over the names, each followed by a NUL).
  std::uint64_t digest = 0xcbf29ce484222325ull;
  for (const char* name : ApiNameTable()) {
    for (const char* c = name;; ++c) {
      digest = (digest ^ static_cast<unsigned char>(*c)) * 0x100000001b3ull;
      if (*c == '\0')
        break;
    }
  }
  EXPECT_EQ(digest, 0x0bd47ee1cb996e5dull) << std::hex << digest;
  EXPECT_STREQ(ApiNameTable()[0], "glint.display::Sprite");
  EXPECT_STREQ(ApiNameTable()[136], "glint.print::PageSetup");
}

}  // namespace
