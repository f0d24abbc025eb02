/*
 * Checks the splitter with a table of lines and the words wanted, then the error messages for a
 * quote or escape the input leaves open.
 */
#include "base/shellwords.h"

#include <gtest/gtest.h>

namespace norvak::base {
namespace {

TEST(SplitShellWords, QuotesEscapesAndComments) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  --debug\t--allow-insecure-entitlement=network.host ", {"--debug", "--allow-insecure-entitlement=network.host"}},
      {R"(--a 'b c' "d \"e\"" f\ g)", {"--a", "b c", "d \"e\"", "f g"}},
      {R"(x'y'"z" '' "")", {"xyz", "", ""}},
      {"a #comment b\nc", {"a", "c"}},
      {"a#b", {"a#b"}},
  };
  for (const auto& c : cases) {
    auto got = SplitShellWords(c.in);
    // Stops the test on an error, before *got is read.
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  EXPECT_EQ(SplitShellWords("a 'b").error().Message(), "EOF found when expecting closing quote");
  // The escaped quote becomes part of the word, so the string is still open at the end.
  EXPECT_EQ(SplitShellWords("a \"b\\\"").error().Message(), "EOF found when expecting closing quote");
  EXPECT_EQ(SplitShellWords("a\\").error().Message(), "EOF found after escape character");
}

}  // namespace
}  // namespace norvak::base
