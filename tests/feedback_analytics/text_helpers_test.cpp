// The one "key = value" splitter and blank trimmer of the feedback service (daily summaries and
// the machine tool's status read lines through them).
#include <gtest/gtest.h>

#include "feedback/analytics/text_helpers.h"

namespace glint::testing {
namespace {

using analytics_text::SplitKeyValue;
using analytics_text::TrimBlanks;

TEST(TextHelpersTest, SplitAndTrim) {
  struct Case {
    const char* line;
    char separator;
    const char* key;
    const char* value;
  } cases[] = {{" Key = Value \n", '=', "Key", "Value"},
               {"a=b=c", '=', "a", "b=c"},
               {"\tk\t:\t v", ':', "k", "v"},
               {"no separator", '=', "", ""},
               {"k=\r", '=', "k", "\r"},
               {"=", '=', "", ""}};
  for (const auto& c : cases) {
    auto [key, value] = SplitKeyValue(c.line, c.separator);
    EXPECT_EQ(key, c.key) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }
  EXPECT_EQ(TrimBlanks(" \n\t "), "");
  EXPECT_EQ(TrimBlanks("\r x \r"), "\r x \r");
}

}  // namespace
}  // namespace glint::testing
